#include "driver/output.h"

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

// Writes `input` with the CR of every CR LF dropped, then one "\n".
void WriteEcho(std::string_view input, TextFormWriter* out) {
  for (;;) {
    const size_t crlf = input.find("\r\n");
    if (crlf == std::string_view::npos) break;
    out->WriteBytes(input.substr(0, crlf));
    input.remove_prefix(crlf + 1);
  }
  out->WriteBytes(input);
  out->WriteBytes("\n");
}

// An error when `source` is given and has changed since it was read.
Status CheckSource(const InputFile* source) {
  return source != nullptr ? source->CheckUnchanged() : Status::OK();
}

// Writes the echo, the header and the rows that `write_rows` gives the
// writer, and commits; see WriteOutput().
template <typename WriteRows>
Status WriteTable(std::string_view input, std::string_view name,
                  const std::vector<AttributeRef>& attributes,
                  WriteRows write_rows, OutputFile* file,
                  const InputFile* source) {
  OutputFileSink sink(file);
  try {
    TextFormWriter writer(&sink, kBufferSize);
    WriteEcho(input, &writer);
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
      input, name, pipeline.attributes(),
      [&](TextFormWriter& writer) { pipeline.Run(rows, writer); }, file,
      source);
}

Status WriteOutput(std::string_view input, std::string_view name,
                   const std::vector<AttributeRef>& attributes, RowSource& rows,
                   OutputFile* file, const InputFile* source) {
  return WriteTable(
      input, name, attributes,
      [&](TextFormWriter& writer) {
        std::vector<std::string_view> values(attributes.size());
        while (rows.Next(values.data())) writer.Write(values.data());
      },
      file, source);
}

}  // namespace natjoin::internal
