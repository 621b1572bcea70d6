// The quoted and byte-list forms used in error and log texts.
#include "support/quote.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

// Feeds fixed byte strings to quote and byteList and compares the exact text that comes back.
// Quoting keeps printable characters, including those beyond ASCII, and escapes the rest; the byte
// list shows every byte as a decimal number.
TEST(Quote, QuotedForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "https://hs.example/x", R"("https://hs.example/x")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x01\x00\x1f\x7f", 4), R"("\x01\x00\x1f\x7f")"},
      {"CTCP without its end", "\x01VERSION", R"("\x01VERSION")"},
      {"invalid UTF-8 bytes", "a\xff\xc3", R"("a\xff\xc3")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable beyond ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"beyond the BMP, not printable", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.name;
  }
}

TEST(Quote, ByteList) {
  struct Case {
    std::string bytes;
    std::string list;
  };
  // The explicit length 3 keeps the leading NUL, which would otherwise end the string. FF must
  // come out as 255, not as a negative char.
  const Case cases[] = {
      {"", "[]"},
      {"{\"", "[123 34]"},
      {std::string("\x00\xff\n", 3), "[0 255 10]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byteList(c.bytes), c.list) << c.list;
  }
}

}  // namespace
}  // namespace roomcast
