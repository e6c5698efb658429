/*
 * Table tests for AppendJSONString under three escaping settings, and for DecodeRune and
 * ValidUTF8. Each escaping case checks the exact output and also that the result is valid UTF-8.
 */
#include "format/json.h"

#include <gtest/gtest.h>

#include "format/utf8.h"

namespace qs::format {
namespace {

TEST(AppendJSONStringTest, EscapesAndReplacements) {
  const struct {
    std::string_view in;
    const char* html_safe;
    const char* short_bf;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\b\f")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\u0000\u001f)" "\x7f\"", R"("\u0000\u001f)" "\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("\u003ca\u0026b\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      // Overlong, surrogate, above U+10FFFF, a lone continuation byte, a truncated sequence.
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"x\xe2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // Starting from "[" checks that the call appends to out rather than replacing it; the second
    // call starts from an empty string.
    std::string out = "[";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, std::string("[") + c.html_safe) << c.in;
    out.clear();
    AppendJSONString(out, c.in, {.short_backspace_formfeed = true});
    EXPECT_EQ(out, c.short_bf) << c.in;
    EXPECT_TRUE(ValidUTF8(out)) << out;
  }
}

// The events file's form: markup characters and the line separators as they are, DEL escaped.
TEST(AppendJSONStringTest, PlainWithDeleteEscaped) {
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"<a&b>", R"("<a&b>")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
      {"\b\f\n", R"("\u0008\u000c\n")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\xe2\x80\xa8|\xe2\x80\xa9\""},
      {"a\x80z", R"("a\ufffdz")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in, {.html_safe = false, .escape_delete = true});
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_TRUE(ValidUTF8(out)) << out;
  }
}

TEST(UTF8Test, DecodeRuneAndValidity) {
  const struct {
    std::string_view in;
    int32_t rune;
    int len;
  } cases[] = {
      {"A", 'A', 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc1\xbf", -1, 1},          // overlong
      {"\xe0\x9f\xbf", -1, 1},      // overlong
      {"\xed\xbf\xbf", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", -1, 1},
      {"\xe2\x82", -1, 1},  // truncated
      {"\x80", -1, 1},
  };
  for (const auto& c : cases) {
    // Every input holds at most one sequence, so a rejected one reports {-1, 1} however many bytes
    // it has.
    const auto [r, n] = DecodeRune(c.in);
    EXPECT_EQ(r, c.rune) << c.in;
    EXPECT_EQ(n, c.len) << c.in;
    // With one sequence per input, the validity of the whole string must match whether the decode
    // succeeded.
    EXPECT_EQ(ValidUTF8(c.in), c.rune >= 0) << c.in;
  }
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("ascii and caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("ascii then \xff"));
}

}  // namespace
}  // namespace qs::format
