#include "output/output.h"

#include <vector>

#include "table/text_form.h"
#include "util/range_reader.h"

namespace natjoin::internal {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Appends to an output file; the first failure is kept and ends the writing
// by throwing Failed.
class OutputFileSink final : public ByteSink {
 public:
  struct Failed {};

  explicit OutputFileSink(OutputFile* file) : file_(file) {}

  void Append(std::string_view bytes) override {
    status_ = file_->Append(bytes);
    if (!status_.ok()) throw Failed{};
  }

  const Status& status() const { return status_; }

 private:
  OutputFile* file_;
  Status status_;
};

// Writes `input` with the CR of every CR LF dropped.
void WriteWithoutCrOfCrLf(std::string_view input, TextFormWriter* out) {
  for (;;) {
    const size_t crlf = input.find("\r\n");
    if (crlf == std::string_view::npos) break;
    out->WriteBytes(input.substr(0, crlf));
    input.remove_prefix(crlf + 1);
  }
  out->WriteBytes(input);
}

// The same for the bytes of `input`, read a piece at a time: a CR that ends
// a piece waits for the bytes after it.
void WritePiecesWithoutCrOfCrLf(const InputFile& input, TextFormWriter* out) {
  InputFileSource source(input);
  RangeReader reader(&source, 0, input.size(), input.piece_size() + 1);
  while (reader.Ensure(reader.available() + 1)) {
    size_t n = reader.available();
    if (!reader.AllBuffered() && reader.data()[n - 1] == '\r') --n;
    WriteWithoutCrOfCrLf(std::string_view(reader.data(), n), out);
    reader.Consume(n);
  }
}

}  // namespace

Status WriteOutput(const InputFile& input, std::string_view name,
                   const std::vector<AttributeRef>& attributes,
                   const std::function<void(RowSink&)>& write_rows,
                   OutputFile* file) {
  OutputFileSink sink(file);
  try {
    TextFormWriter writer(&sink, kBufferSize);
    if (input.in_memory()) {
      WriteWithoutCrOfCrLf(input.bytes(), &writer);
    } else {
      WritePiecesWithoutCrOfCrLf(input, &writer);
    }
    writer.WriteBytes("\n");
    writer.WriteHeader(name, attributes);
    write_rows(writer);
    writer.Flush();
  } catch (const OutputFileSink::Failed&) {
    // A write of mapped bytes that the input has lost fails (EFAULT): the
    // input's change is then the failure to report.
    Status changed = input.CheckUnchanged();
    return changed.ok() ? sink.status() : changed;
  }
  Status changed = input.CheckUnchanged();
  if (!changed.ok()) return changed;
  return file->Commit();
}

}  // namespace natjoin::internal
