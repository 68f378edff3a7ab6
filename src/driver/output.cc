#include "driver/output.h"

#include <cstring>
#include <string>

#include "natjoin/large_allocator.h"
#include "natjoin/text_form.h"

namespace natjoin {

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

// Gathers small pieces into large writes; a piece at least as large as the
// buffer is written through. The first error sticks and ends all writing.
class BufferedWriter {
 public:
  explicit BufferedWriter(OutputFile* file)
      : file_(file), buffer_(kBufferSize), end_(buffer_.data()) {}

  void Write(std::string_view bytes) {
    if (bytes.size() > Free()) {
      Flush();
      if (bytes.size() >= kBufferSize) {
        if (status_.ok()) status_ = file_->Append(bytes);
        return;
      }
    }
    if (bytes.empty()) return;  // an empty value may have no address
    std::memcpy(end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }

  void operator()(std::string_view bytes) { Write(bytes); }

  Status Finish() {
    Flush();
    return status_;
  }

 private:
  size_t Free() const { return buffer_.data() + buffer_.size() - end_; }

  void Flush() {
    const std::string_view pending(buffer_.data(), end_ - buffer_.data());
    if (status_.ok() && !pending.empty()) status_ = file_->Append(pending);
    end_ = buffer_.data();
  }

  OutputFile* file_;
  LargeBuffer buffer_;
  char* end_;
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
  WriteTableText(result, out);
  Status s = out.Finish();
  if (!s.ok()) return s;
  return file->Commit();
}

}  // namespace natjoin
