// Names and paths in messages: escaped to one printable line, names cut.

#include "util/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace natjoin::internal {
namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string InQuotes(const std::string& text) {
  return std::string("\"").append(text).append("\"");
}

TEST(PrintableTest, EscapeForMessage) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain name 1", "plain name 1"},
      {"T\x1b[2J\x1b[31mRED\r", "T\\x1b[2J\\x1b[31mRED\\r"},
      {"a\nb\tc", "a\\nb\\tc"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"quote \" back \\", "quote \\\" back \\\\"},
      {"del \x7f", "del \\x7f"},
      // Valid UTF-8 stays: two, three and four bytes.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls (U+0085, U+009B) are escaped byte by byte.
      {"\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b"},
      {"\xc2\xa0", "\xc2\xa0"},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
      // form, a surrogate, a code point beyond U+10FFFF, bytes never used.
      {"\x80", "\\x80"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeForMessage(c.text), c.escaped);
  }
}

TEST(PrintableTest, QuoteNameCutsAt64Bytes) {
  const std::string a64(64, 'a');
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"A", "\"A\""},
      {"T\x1b[2J", "\"T\\x1b[2J\""},
      {a64, InQuotes(a64)},
      {a64 + "b", InQuotes(a64) + "..."},
      {std::string(1 << 20, 'n'), InQuotes(std::string(64, 'n')) + "..."},
      // The cut counts the name's bytes, not the escapes.
      {std::string(65, '\n'), InQuotes(Repeat("\\n", 64)) + "..."},
      // A character that would cross byte 64 is left out whole.
      {std::string(63, 'a') + "\xc3\xa9",
       InQuotes(std::string(63, 'a')) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted.substr(0, 80));
    EXPECT_EQ(QuoteName(c.name), c.quoted);
  }
}

TEST(PrintableTest, PrintablePathQuotesOnlyWhenItMustEscape) {
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"out.txt", "out.txt"},
      {"/tmp/my file.txt", "/tmp/my file.txt"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
      {"", "\"\""},
      {"a\nb/out.txt", "\"a\\nb/out.txt\""},
      {"x\x1b[2J", "\"x\\x1b[2J\""},
      {"\xff.txt", "\"\\xff.txt\""},
      // A quote or a backslash alone forces quotes, so that a quoted path
      // is never mistaken for a bare one.
      {"\"q\".txt", "\"\\\"q\\\".txt\""},
      {"a\\b", "\"a\\\\b\""},
      // Paths are never cut.
      {std::string(300, 'p'), std::string(300, 'p')},
      {std::string(300, '\t'), InQuotes(Repeat("\\t", 300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 80));
    EXPECT_EQ(PrintablePath(c.path), c.shown);
  }
}

}  // namespace
}  // namespace natjoin::internal
