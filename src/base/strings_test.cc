/*
 * Checks the text helpers with tables of inputs and expected results, chiefly at the edges of
 * UTF-8 handling. Broken and truncated sequences must survive trimming, be escaped byte by byte
 * when quoted, and never be mistaken for the characters they resemble. Splitting and clipping are
 * tested at their boundaries, such as empty pieces and text exactly at the limit.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

TEST(TrimSpace, RemovesUnicodeSpaceButNeverBrokenBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\u00a0\u2000\u200a\u3000x\u2028\u2029\u202f\u205f\u1680\u0085", "x"},
      {"\u200bx", "\u200bx"},      // zero-width space is not white space
      {"\xA0x\xA0", "\xA0x\xA0"},  // a lone continuation byte is not U+00A0
      {"x\xE3\x80", "x\xE3\x80"},  // truncated U+3000 stays
      {"\xC2\xA0\xC2", "\xC2"},    // valid U+00A0 removed, broken tail kept
      {"   ", ""},
  };
  // The input is printed through quote, so that invisible or broken bytes can be read in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Strings, CaseFolding) {
  EXPECT_EQ(toLower("DoCkEr-\xC3\x84"), "docker-\xC3\x84");  // ASCII only
  EXPECT_TRUE(equalFold("Podman", "pODMAN"));
  EXPECT_FALSE(equalFold("podman", "podma"));
  EXPECT_TRUE(containsFold("Docker Desktop", "DESK"));
  EXPECT_TRUE(containsFold("abc", ""));
  EXPECT_FALSE(containsFold("ab", "abc"));
  EXPECT_FALSE(containsFold("docker", "dockr"));
}

TEST(Strings, SplitJoinRoundTrip) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("", ","), V{""});
  // Empty pieces in the middle and at the end are kept, which is what lets join restore the
  // original text below.
  EXPECT_EQ(split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(join(split("a,,b,", ","), ","), "a,,b,");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(trimRight("http://x///", '/'), "http://x");
  EXPECT_EQ(trimRight("///", '/'), "");
}

// The control-character case gives its length of 3 explicitly, because its first byte is NUL and a
// plain literal would end there.
TEST(Quote, EscapesAsPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"auto", R"("auto")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff"
       "ok\xC3",
       R"("\xffok\xc3")"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},  // printable UTF-8 kept
      {"\u00a0\u200b\u0085", R"("\u00a0\u200b\u0085")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(ClipText, KeepsShortTextAndCutsLongOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcd... [2 more bytes]"},
      {"ab\xE2\x82\xAC", 4, "ab... [3 more bytes]"},  // the euro sign is not split
      {"\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC... [3 more bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipText(c.in, c.max), c.want) << c.in;
  // Checks the default limit: of 2058 bytes 2048 are kept, and the 19-byte marker comes on top,
  // 2067 in total.
  EXPECT_EQ(clipText(std::string(kMaxQuotedBytes + 10, 'x')).size(),
            kMaxQuotedBytes + std::string("... [10 more bytes]").size());
}

}  // namespace
}  // namespace movra
