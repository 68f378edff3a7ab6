#include "driver/output.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "table/text_form.h"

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
// a piece waits for the first byte of the next.
void WritePiecesWithoutCrOfCrLf(const InputFile& input, TextFormWriter* out) {
  LargeBuffer buffer(input.piece_size() + 1);
  size_t carried = 0;
  for (uint64_t offset = 0; offset < input.size();) {
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>(input.piece_size(), input.size() - offset));
    input.ReadAt(offset, buffer.data() + carried, n);
    offset += n;
    const size_t held = carried + n;
    carried = offset < input.size() && buffer.data()[held - 1] == '\r' ? 1 : 0;
    WriteWithoutCrOfCrLf(std::string_view(buffer.data(), held - carried), out);
    if (carried != 0) buffer.data()[0] = '\r';
  }
}

// An error when `source` is given and has changed since it was read.
Status CheckSource(const InputFile* source) {
  return source != nullptr ? source->CheckUnchanged() : Status::OK();
}

// Writes the echo that `write_echo` gives the writer, one more "\n", the
// header and the rows that `write_rows` gives the writer, and commits; see
// WriteOutput().
template <typename WriteEcho, typename WriteRows>
Status WriteTable(WriteEcho write_echo, std::string_view name,
                  const std::vector<AttributeRef>& attributes,
                  WriteRows write_rows, OutputFile* file,
                  const InputFile* source) {
  OutputFileSink sink(file);
  try {
    TextFormWriter writer(&sink, kBufferSize);
    write_echo(writer);
    writer.WriteBytes("\n");
    writer.WriteHeader(name, attributes);
    write_rows(writer);
    writer.Flush();
  } catch (const OutputFileSink::Failed&) {
    // A write of mapped bytes that the input has lost fails (EFAULT): the
    // input's change is then the failure to report.
    Status changed = CheckSource(source);
    return changed.ok() ? sink.status() : changed;
  }
  Status changed = CheckSource(source);
  if (!changed.ok()) return changed;
  return file->Commit();
}

}  // namespace

Status WriteOutput(std::string_view input, std::string_view name,
                   const JoinPipeline& pipeline, RowSource& rows,
                   OutputFile* file, const InputFile* source) {
  return WriteTable(
      [&](TextFormWriter& writer) { WriteWithoutCrOfCrLf(input, &writer); },
      name, pipeline.attributes(),
      [&](TextFormWriter& writer) { pipeline.Run(rows, writer); }, file,
      source);
}

Status WriteOutput(const InputFile& input, std::string_view name,
                   const std::vector<AttributeRef>& attributes,
                   const std::function<void(RowSink&)>& write_rows,
                   OutputFile* file) {
  return WriteTable(
      [&](TextFormWriter& writer) {
        if (input.in_memory()) {
          WriteWithoutCrOfCrLf(input.bytes(), &writer);
        } else {
          WritePiecesWithoutCrOfCrLf(input, &writer);
        }
      },
      name, attributes, [&](TextFormWriter& writer) { write_rows(writer); },
      file, &input);
}

}  // namespace natjoin::internal
