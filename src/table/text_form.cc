#include "table/text_form.h"

namespace natjoin {

TextFormWriter::TextFormWriter(ByteSink* out, size_t buffer_size)
    : out_(out),
      buffer_(buffer_size),
      end_(buffer_.data()),
      limit_(buffer_.data() + buffer_.size()) {}

void TextFormWriter::Flush() {
  const auto pending = static_cast<size_t>(end_ - buffer_.data());
  end_ = buffer_.data();
  if (pending > 0) out_->Append(std::string_view(buffer_.data(), pending));
}

void TextFormWriter::WriteBytes(std::string_view bytes) {
  if (bytes.size() <= Free()) {
    Put(bytes);
    return;
  }
  Flush();
  if (bytes.size() >= buffer_.size()) {
    out_->Append(bytes);
    return;
  }
  Put(bytes);
}

void TextFormWriter::WriteHeader(std::string_view name,
                                 const std::vector<AttributeRef>& attributes) {
  width_ = attributes.size();
  Put(name);
  Put('(');
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) Put(std::string_view(", "));
    Put(attributes[i].name);
    Put(' ');
    Put(attributes[i].type);
  }
  Put(std::string_view(")\n"));
}

void TextFormWriter::Write(const std::string_view* values) {
  for (size_t i = 0; i < width_; ++i) {
    Put(values[i]);
    Put(i + 1 < width_ ? ',' : '\n');
  }
}

}  // namespace natjoin
