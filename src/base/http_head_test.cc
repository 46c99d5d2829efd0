/*
 * Table-driven checks of the head parsing functions and of the header lookup on HttpResponse. They
 * need no server or client: each case feeds in a string and compares the value that comes back.
 */
#include "base/http_head.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

TEST(ParseHeadLine, Kinds) {
  using K = HeadLine::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string reason, name, value;
  } cases[] = {
      {"\r\n", K::kEnd, "", "", ""},
      {"HTTP/1.1 200 OK\r\n", K::kStatus, "OK", "", ""},
      {"HTTP/1.1 299 Quite  Fine \r\n", K::kStatus, "Quite  Fine", "", ""},
      {"HTTP/1.1 500\r\n", K::kStatus, "", "", ""},
      {"HTTP/1.1 599 \r\n", K::kStatus, "", "", ""},
      {"HTTP/2 204\r\n", K::kStatus, "", "", ""},
      {"Content-Type: text/plain\r\n", K::kField, "", "Content-Type", "text/plain"},
      {"X-Thing :  a: b \n", K::kField, "", "X-Thing", "a: b"},
      {"X-Empty:\r\n", K::kField, "", "X-Empty", ""},
      {": no name\r\n", K::kIgnored, "", "", ""},
      {"no colon at all\r\n", K::kIgnored, "", "", ""},
  };
  for (const Case& c : cases) {
    // The views in h point into c.line, which outlives them because c is a reference into the
    // table.
    HeadLine h = parseHeadLine(c.line);
    EXPECT_EQ(h.kind, c.kind) << c.line;
    EXPECT_EQ(h.reason, c.reason) << c.line;
    EXPECT_EQ(h.field.name, c.name) << c.line;
    EXPECT_EQ(h.field.value, c.value) << c.line;
  }
}

TEST(StatusText, PeerReasonElseStandardElseCode) {
  EXPECT_EQ(statusText(200, "Fine"), "200 Fine");
  EXPECT_EQ(statusText(500, ""), "500 Internal Server Error");
  EXPECT_EQ(statusText(599, ""), "599");
  // The clip keeps 2048 bytes and counts the rest: 5000 - 2048 = 2952.
  EXPECT_EQ(statusText(500, std::string(5000, 'x')),
            "500 " + std::string(2048, 'x') + "... [2952 more bytes]");
}

TEST(ParseContentLength, PlainDecimalOnly) {
  // The last value has 23 digits, more than a 64-bit size_t holds, so it must be refused rather
  // than wrapped.
  struct Case {
    std::string value;
    std::optional<size_t> want;
  } cases[] = {
      {"0", 0},
      {"4096", 4096},
      {" 12 ", 12},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"12x", std::nullopt},
      {"1 2", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseContentLength(c.value), c.want) << c.value;
}

TEST(HttpResponseHeader, FirstMatchIgnoringCase) {
  HttpResponse r;
  // Two spellings of one name pin down that the first entry wins. X-Empty is present with an empty
  // value, which header() alone cannot tell from a missing field; hasHeader can.
  r.headers = {{"Location", "/a"}, {"location", "/b"}, {"X-Empty", ""}};
  EXPECT_EQ(r.header("LOCATION"), "/a");
  EXPECT_EQ(r.header("Missing"), "");
  EXPECT_TRUE(r.hasHeader("x-empty"));
  EXPECT_FALSE(r.hasHeader("Missing"));
}

}  // namespace
}  // namespace movra
