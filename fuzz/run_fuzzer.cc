// Fuzzes a whole run in memory: the bytes are the input file, which is
// parsed, folded and streamed to a memory output file, and checked against
// the plain reference of tests/support/reference.h. An input the reference
// refuses must end in one error line "in.txt:LINE: ..."; any other input must
// be read into the same tables and give exactly the reference's output.
//
// The same bytes are then read once more as a file read in pieces of 1 to 16
// bytes, the first byte choosing the size: the scan must give the same
// message, and the fold of at most kMaxSpilledJoins joins the same output,
// in a budget of 0 to 3840 bytes, also chosen by the first byte: with none,
// every table is spilled; with some, small tables are held in phases.
//
// Inputs whose fold would do more than kMaxWork steps, or run more than
// kMaxJoins joins, are only parsed: a cross product of a few small tables
// outgrows any memory, and that limit is tested elsewhere.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "command/fold.h"
#include "input/input_file.h"
#include "input/reader.h"
#include "input/scan.h"
#include "natjoin/table.h"
#include "output/file.h"
#include "output/output.h"
#include "spill/memory_plan.h"
#include "support/memory_spill.h"
#include "support/parse_input.h"
#include "support/plain_table.h"
#include "support/reference.h"
#include "table/value_list.h"
#include "util/large_allocator.h"

namespace natjoin::internal {
namespace {

constexpr char kPath[] = "in.txt";
constexpr double kMaxWork = 1 << 18;
constexpr size_t kMaxJoins = 1 << 12;
// The most joins folded again in pieces, each spilled join taking several
// spill files.
constexpr size_t kMaxSpilledJoins = 16;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "run_fuzzer: %s: %.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Collects what is appended; Commit() marks it complete.
class MemoryOutputFile final : public OutputFile {
 public:
  Status Append(std::string_view bytes) override {
    if (committed_) Fail("append after commit", bytes);
    data_.append(bytes);
    return Status::OK();
  }
  Status Commit() override {
    committed_ = true;
    return Status::OK();
  }

  const std::string& data() const { return data_; }
  bool committed() const { return committed_; }

 private:
  std::string data_;
  bool committed_ = false;
};

// The size of the fold of `input`, were every join evaluated on its own.
struct FoldSize {
  size_t joins = 0;
  // A bound on the row pairs compared and the values stored, counting every
  // table as at least one row.
  double work = 0;
};

FoldSize MeasureFold(const ParsedInput& input) {
  std::unordered_map<std::string_view, std::vector<size_t>> blocks_named;
  for (size_t k = 0; k < input.names.size(); ++k) {
    blocks_named[input.names[k]].push_back(k);
  }
  const Table& start = input.tables[input.start];
  double rows = std::max(1, start.GetRowNum());
  double columns = start.GetColNum();
  FoldSize size;
  for (size_t e = 1; e < input.join_list.size(); ++e) {
    const auto found = blocks_named.find(input.join_list[e]);
    if (found == blocks_named.end()) continue;
    size.joins += found->second.size();
    if (size.joins > kMaxJoins) return size;
    for (size_t k : found->second) {
      const Table& table = input.tables[k];
      const double pairs = rows * std::max(1, table.GetRowNum());
      columns += table.GetColNum();
      size.work += pairs + pairs * columns;
      rows = pairs;
    }
  }
  return size;
}

void CheckSameInput(const ParsedInput& input,
                    const reference::PlainInput& plain) {
  if (input.join_list != plain.join_list) Fail("join lists differ", "");
  if (input.start != plain.start) Fail("starting tables differ", "");
  if (input.names.size() != plain.tables.size() ||
      input.tables.size() != plain.tables.size()) {
    Fail("numbers of tables differ", "");
  }
  for (size_t k = 0; k < plain.tables.size(); ++k) {
    if (input.names[k] != plain.tables[k].name) {
      Fail("names differ", input.names[k]);
    }
    if (!(ToPlain(input.tables[k]) == plain.tables[k])) {
      Fail("tables differ", input.names[k]);
    }
  }
}

// An error names the input and a line number no further than two lines past
// the end of the text, and is a single line.
void CheckError(const Status& s, std::string_view text) {
  const std::string& message = s.message();
  const std::string prefix = std::string(kPath) + ":";
  if (!message.starts_with(prefix)) Fail("error without the path", message);
  const size_t digits = message.find_first_not_of("0123456789", prefix.size());
  if (digits == prefix.size() || digits == std::string::npos ||
      message.compare(digits, 2, ": ") != 0) {
    Fail("error without a line number", message);
  }
  const size_t line = std::stoul(message.substr(prefix.size()));
  const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (line < 1 || line > lines + 2) Fail("error line out of range", message);
  if (message.find('\n') != std::string::npos) {
    Fail("multi-line error", message);
  }
}

// `text` as a file read in pieces of 1 to 16 bytes; null for no bytes.
std::unique_ptr<InputFile> InPieces(std::string_view text) {
  if (text.empty()) return nullptr;
  const int fd = ::memfd_create("in.txt", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create failed", "");
  if (::write(fd, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    Fail("write to memfd failed", "");
  }
  std::unique_ptr<InputFile> input = InputFile::ReadInPieces(
      kPath, fd, 1 + static_cast<unsigned char>(text[0]) % 16);
  ::close(fd);
  if (input == nullptr) Fail("cannot read a memfd in pieces", "");
  return input;
}

// Scans `pieces`, the file of `text` read in pieces, expecting `scanned`,
// the status of the scan of `text`; when `expected` is given, folds it in
// `budget` bytes and expects that output.
void CheckInPieces(const InputFile& pieces, const Status& scanned,
                   const std::string* expected, uint64_t budget) {
  InputLayout layout;
  const Status s = ScanInput(kPath, pieces, &layout);
  if (s.message() != scanned.message()) {
    Fail("scans in pieces and in memory differ", s.message());
  }
  if (!s.ok() || expected == nullptr) return;
  MemorySpillSpace space;
  Fold fold(layout, MemoryPlan::ForBudget(budget), &space, &pieces);
  fold.Start();
  MemoryOutputFile file;
  const Status written = WriteOutput(
      pieces, fold.name(), fold.attributes(),
      [&](RowSink& sink) { fold.Run(sink); }, &file);
  if (!written.ok() || !file.committed()) {
    Fail("write in pieces failed", written.message());
  }
  if (file.data() != *expected) Fail("outputs in pieces differ", file.data());
}

void RunOne(const uint8_t* data, size_t size) {
  LargeBuffer bytes(size);
  if (size > 0) std::memcpy(bytes.data(), data, size);
  auto storage = std::make_shared<ByteArena>();
  const std::string_view text = storage->Adopt(std::move(bytes));
  ParsedInput input;
  const Status s = ParseInput(kPath, text, storage, &input);
  reference::PlainInput plain;
  const bool accepted = reference::ReadInput(text, &plain);
  const std::unique_ptr<InputFile> pieces = InPieces(text);
  if (!s.ok()) {
    CheckError(s, text);
    if (accepted) Fail("refused an input the reference reads", s.message());
    if (pieces) CheckInPieces(*pieces, s, nullptr, 0);
    return;
  }
  if (!accepted) Fail("read an input the reference refuses", text);
  CheckSameInput(input, plain);

  const FoldSize work = MeasureFold(input);
  if (work.joins > kMaxJoins || work.work > kMaxWork) {
    if (pieces) CheckInPieces(*pieces, s, nullptr, 0);
    return;
  }
  LargeBuffer copy(size);
  if (size > 0) std::memcpy(copy.data(), data, size);
  const std::unique_ptr<InputFile> in =
      InputFile::FromBuffer(std::move(copy), size);
  InputLayout layout;
  if (!ScanInput(kPath, in->bytes(), &layout).ok()) Fail("scan refused", text);
  MemorySpillSpace space;
  Fold fold(layout, MemoryPlan::ForBudget(UINT64_MAX), &space);
  fold.Start();
  if (space.files_created() != 0) Fail("a fold with no limit spilled", text);
  MemoryOutputFile file;
  const Status written = WriteOutput(
      *in, fold.name(), fold.attributes(),
      [&](RowSink& sink) { fold.Run(sink); }, &file);
  if (!written.ok() || !file.committed()) {
    Fail("write failed", written.message());
  }
  const std::string expected =
      reference::Echo(text) + reference::TextForm(reference::Fold(plain));
  if (file.data() != expected) Fail("outputs differ", file.data());
  if (pieces) {
    const uint64_t budget =
        static_cast<uint64_t>(static_cast<unsigned char>(text[0]) / 16 * 256);
    CheckInPieces(*pieces, s,
                  work.joins <= kMaxSpilledJoins ? &expected : nullptr, budget);
  }
}

}  // namespace
}  // namespace natjoin::internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  natjoin::internal::RunOne(data, size);
  return 0;
}
