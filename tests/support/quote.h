// Text for test messages. Quote(): a byte string in double quotes, with
// quotes, backslashes, control bytes and bytes from 0x7f up escaped.
// FirstDifference(): where two long strings first differ.

#ifndef NATJOIN_TESTS_SUPPORT_QUOTE_H_
#define NATJOIN_TESTS_SUPPORT_QUOTE_H_

#include <string>
#include <string_view>

namespace natjoin::internal {

inline std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The sizes of `actual` and `expected` and the first byte where they differ,
// for a readable failure where printing them whole is not.
inline std::string FirstDifference(std::string_view actual,
                                   std::string_view expected) {
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
    ++i;
  }
  return "sizes " + std::to_string(actual.size()) + " and " +
         std::to_string(expected.size()) + ", first difference at byte " +
         std::to_string(i);
}

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_QUOTE_H_
