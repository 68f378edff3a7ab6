/*
 * Formats a table as text through a buffer in front of a byte sink. WriteHeader() sets the row
 * width that Write() relies on, both add at end_, and bytes move on when room runs out or Flush()
 * is called. The stream operator joins these to a TableRowSource.
 */
#include "table/text_form.h"

#include <ostream>

#include "natjoin/table.h"
#include "table/table_rows.h"

namespace natjoin {
namespace internal {

TextFormWriter::TextFormWriter(ByteSink* out, size_t buffer_size)
    : out_(out),
      buffer_(buffer_size),
      end_(buffer_.data()),
      limit_(buffer_.data() + buffer_.size()) {}

void TextFormWriter::Flush() {
  const auto pending = static_cast<size_t>(end_ - buffer_.data());
  // Reset before Append(), so that bytes are not sent twice if the sink throws and Flush() is
  // called again.
  end_ = buffer_.data();
  if (pending > 0) out_->Append(std::string_view(buffer_.data(), pending));
}

void TextFormWriter::WriteBytes(std::string_view bytes) {
  if (bytes.size() <= Free()) {
    Put(bytes);
    return;
  }
  // Pending bytes go first to keep the order, even when the new piece then bypasses the buffer.
  Flush();
  if (bytes.size() >= buffer_.size()) {
    out_->Append(bytes);
    return;
  }
  // The buffer is empty and larger than bytes, so Put() copies and does not call back here.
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
  if (width_ == 0) return;
  // The values "ab" and "c" need 5 bytes: 3 of text, a comma and a line end.
  size_t bytes = width_;  // a separator or the line end after each value
  for (size_t i = 0; i < width_; ++i) bytes += values[i].size();
  if (bytes > Free()) {
    for (size_t i = 0; i < width_; ++i) {
      Put(values[i]);
      Put(i + 1 < width_ ? ',' : '\n');
    }
    return;
  }
  // The whole line fits: no value needs a check of the room left.
  char* end = end_;
  for (size_t i = 0; i < width_; ++i) {
    CopyShort(values[i].data(), values[i].size(), end);
    end += values[i].size();
    *end++ = ',';
  }
  // Turns the comma after the last value into the line end; width_ is not 0 here, so there is one.
  end[-1] = '\n';
  end_ = end;
}

namespace {

class StreamSink final : public ByteSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Append(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::ostream& out_;
};

}  // namespace
}  // namespace internal

std::ostream& operator<<(std::ostream& out, const Table& table) {
  constexpr size_t kBufferSize = size_t{64} << 10;
  internal::StreamSink sink(out);
  internal::TextFormWriter writer(&sink, kBufferSize);
  const std::vector<internal::AttributeRef> attributes =
      internal::AttributesOf(table);
  writer.WriteHeader(table.GetName(), attributes);
  std::vector<std::string_view> values(attributes.size());
  internal::TableRowSource rows(table);
  while (rows.Next(values.data())) writer.Write(values.data());
  // The writer does not flush on destruction; without this call the buffered tail would be lost.
  writer.Flush();
  // write() ignores the field width, so it is reset here as string output would, lest it pad the
  // next item.
  out.width(0);
  return out;
}

}  // namespace natjoin
