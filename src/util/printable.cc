#include "util/printable.h"

#include <algorithm>

namespace natjoin::internal {

namespace {

// The length of the valid UTF-8 character at the start of `text` that is not
// a control character, or 0.
size_t PrintableCharacterLength(std::string_view text) {
  const auto byte = [&text](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead == 0xc2) {
    length = 2;
    low = 0xa0;  // U+0080 to U+009F are the C1 controls
  } else if (lead > 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead == 0xe0) {
    length = 3;
    low = 0xa0;  // no overlong form
  } else if (lead == 0xed) {
    length = 3;
    high = 0x9f;  // no surrogate
  } else if (lead >= 0xe1 && lead <= 0xef) {
    length = 3;
  } else if (lead == 0xf0) {
    length = 4;
    low = 0x90;
  } else if (lead >= 0xf1 && lead <= 0xf3) {
    length = 4;
  } else if (lead == 0xf4) {
    length = 4;
    high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

void AppendEscapedByte(char c, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\\':
      *out += "\\\\";
      return;
    case '"':
      *out += "\\\"";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 15];
}

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a printable character.
std::string_view CutAt(std::string_view text, size_t limit) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t length =
        std::max<size_t>(PrintableCharacterLength(text.substr(end)), 1);
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace

std::string EscapeForMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = PrintableCharacterLength(text);
    if (length == 0 || text[0] == '"' || text[0] == '\\') {
      AppendEscapedByte(text[0], &out);
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string QuoteName(std::string_view name) {
  const std::string_view shown = CutAt(name, kMaxQuotedName);
  std::string out = "\"";
  out += EscapeForMessage(shown);
  out += shown.size() < name.size() ? "\"..." : "\"";
  return out;
}

std::string PrintablePath(std::string_view path) {
  std::string escaped = EscapeForMessage(path);
  if (!path.empty() && escaped == path) return escaped;
  escaped.insert(0, 1, '"');
  escaped += '"';
  return escaped;
}

}  // namespace natjoin::internal
