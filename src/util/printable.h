// Names and paths as they appear in messages: every message is one line of
// printable text, whatever bytes a table name or a path holds.
//
// Escaped bytes: backslash and double quote ("\\", "\""), line feed, carriage
// return and tab ("\n", "\r", "\t"), and as "\xHH" every other control byte
// (C0, DEL, and the C1 controls U+0080 to U+009F) and every byte that is not
// part of valid UTF-8.

#ifndef NATJOIN_UTIL_PRINTABLE_H_
#define NATJOIN_UTIL_PRINTABLE_H_

#include <string>
#include <string_view>

namespace natjoin::internal {

// `text` with the bytes above escaped.
std::string EscapeForMessage(std::string_view text);

// A table name in double quotes, escaped. A name longer than kMaxQuotedName
// bytes is cut, at a character boundary, and "..." follows the closing
// quote.
inline constexpr size_t kMaxQuotedName = 64;
std::string QuoteName(std::string_view name);

// A path as given when it has nothing to escape and holds no double quote or
// backslash, so that ordinary paths read as typed; otherwise the whole path
// escaped in double quotes. Never cut: a path must stay findable.
std::string PrintablePath(std::string_view path);

}  // namespace natjoin::internal

#endif  // NATJOIN_UTIL_PRINTABLE_H_
