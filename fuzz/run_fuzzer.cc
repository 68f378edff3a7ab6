// Fuzzes a whole run in memory: the bytes are the input file, which is
// parsed, folded into one table and written to a memory output file. Every
// input must end in an output or in an error of the form "in.txt:LINE: ...";
// an output must be the echo of the input followed by the result table, one
// header line and one full row line per row.
//
// Inputs whose fold could hold more than kMaxCells values, or that would run
// more than kMaxJoins joins, are only parsed: a cross product of a few small
// tables outgrows any memory, and that limit is tested elsewhere.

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

#include "driver/evaluate.h"
#include "driver/file.h"
#include "driver/output.h"
#include "driver/reader.h"
#include "natjoin/large_allocator.h"
#include "natjoin/table.h"
#include "natjoin/value_list.h"

namespace natjoin {
namespace {

constexpr char kPath[] = "in.txt";
constexpr double kMaxCells = 1 << 20;
constexpr size_t kMaxJoins = 1 << 12;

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

// The size of the fold EvaluateJoins would run on `input`.
struct FoldSize {
  size_t joins = 0;
  double cells = 0;  // bound on the values any intermediate result holds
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
      rows *= std::max(1, input.tables[k].GetRowNum());
      columns += input.tables[k].GetColNum();
      size.cells = std::max(size.cells, rows * columns);
    }
  }
  return size;
}

// The input with the CR of every CR LF dropped, and one more line end.
std::string ExpectedEcho(std::string_view input) {
  std::string echo;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') {
      continue;
    }
    echo.push_back(input[i]);
  }
  echo.push_back('\n');
  return echo;
}

std::string ExpectedHeader(const Table& result) {
  std::string header = result.GetName() + "(";
  const StringList names = result.GetANames();
  const StringList types = result.GetATypes();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) header += ", ";
    header += names[i] + " " + types[i];
  }
  return header + ")\n";
}

// Names, types and values hold no comma and no line feed, so every row line
// of the table section has one comma fewer than the table has attributes.
void CheckTableSection(std::string_view section, const Table& result) {
  const std::string header = ExpectedHeader(result);
  if (!section.starts_with(header)) Fail("wrong header line", section);
  section.remove_prefix(header.size());
  const size_t commas = result.GetColNum() > 0 ? result.GetColNum() - 1 : 0;
  int rows = 0;
  while (!section.empty()) {
    const size_t end = section.find('\n');
    if (end == std::string_view::npos) Fail("unterminated row line", section);
    const std::string_view line = section.substr(0, end);
    if (static_cast<size_t>(std::count(line.begin(), line.end(), ',')) !=
        commas) {
      Fail("row line of the wrong width", line);
    }
    section.remove_prefix(end + 1);
    ++rows;
  }
  if (rows != result.GetRowNum()) Fail("wrong number of row lines", header);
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
  if (message.find('\n') != std::string::npos)
    Fail("multi-line error", message);
}

void RunOne(const uint8_t* data, size_t size) {
  LargeBuffer bytes(size);
  if (size > 0) std::memcpy(bytes.data(), data, size);
  auto storage = std::make_shared<ByteArena>();
  const std::string_view text = storage->Adopt(std::move(bytes));
  ParsedInput input;
  const Status s = ParseInput(kPath, text, storage, &input);
  if (!s.ok()) {
    CheckError(s, text);
    return;
  }
  const FoldSize fold = MeasureFold(input);
  if (fold.joins > kMaxJoins || fold.cells > kMaxCells) return;
  const std::string start_name = input.names[input.start];
  const Table result = EvaluateJoins(input);
  if (result.GetName() != (fold.joins > 0 ? "result" : start_name)) {
    Fail("wrong result name", result.GetName());
  }
  MemoryOutputFile file;
  const Status written = WriteOutput(text, result, &file);
  if (!written.ok() || !file.committed())
    Fail("write failed", written.message());
  const std::string echo = ExpectedEcho(text);
  std::string_view output = file.data();
  if (!output.starts_with(echo))
    Fail("output does not begin with the echo", output);
  output.remove_prefix(echo.size());
  CheckTableSection(output, result);
}

}  // namespace
}  // namespace natjoin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  natjoin::RunOne(data, size);
  return 0;
}
