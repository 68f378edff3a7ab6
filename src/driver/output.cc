#include "driver/output.h"

#include <cstring>
#include <string>

#include "natjoin/text_form.h"

namespace natjoin {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Gathers small pieces into large writes; a piece at least as large as the
// buffer is written through. The first error sticks and ends all writing.
class BufferedWriter {
 public:
  explicit BufferedWriter(OutputFile* file) : file_(file) {
    buffer_.reserve(kBufferSize);
  }

  void Write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kBufferSize) {
      buffer_.append(bytes);
      return;
    }
    Flush();
    if (bytes.size() >= kBufferSize) {
      if (status_.ok()) status_ = file_->Append(bytes);
    } else {
      buffer_.append(bytes);
    }
  }

  Status Finish() {
    Flush();
    return status_;
  }

 private:
  void Flush() {
    if (status_.ok() && !buffer_.empty()) status_ = file_->Append(buffer_);
    buffer_.clear();
  }

  OutputFile* file_;
  std::string buffer_;
  Status status_;
};

// Writes `input` with the CR of every CR LF dropped.
void WriteEcho(std::string_view input, BufferedWriter* out) {
  for (;;) {
    const size_t crlf = input.find("\r\n");
    if (crlf == std::string_view::npos) break;
    out->Write(input.substr(0, crlf));
    input.remove_prefix(crlf + 1);
  }
  out->Write(input);
  out->Write("\n");
}

}  // namespace

Status WriteOutput(std::string_view input, const Table& result,
                   OutputFile* file) {
  BufferedWriter out(file);
  WriteEcho(input, &out);
  WriteTableText(result, [&out](std::string_view text) { out.Write(text); });
  Status s = out.Finish();
  if (!s.ok()) return s;
  return file->Commit();
}

}  // namespace natjoin
