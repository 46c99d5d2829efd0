/*
 * Runs tables of texts and counts through the parser and the formatter. The accepted cases reach
 * both ends of the int64 range, the rejected ones pin the full error text, and formatted text is
 * parsed again to show that the two directions agree.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

using namespace std::chrono_literals;

// ".5s" and "1.s" show that one side of the point may be empty. The longest hour text adds up to
// exactly INT64_MAX nanoseconds, the largest positive value allowed.
TEST(ParseDuration, Accepts) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+5m", 5min},
      {"500ms", 500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},  // extra fraction digits only lose precision
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    Result<Duration> got = parseDuration(c.in);
    // Must end the test on an error, because the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The unit runs to the next digit or point, which is why "5 s" reports the unit " s" and "1s-2s"
// reports "s-". 2562048h fails because 2562047 whole hours are the most that fit, and the last
// case reaches 2^63, one too many for a positive value.
TEST(ParseDuration, RejectsWithMessage) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"45", R"(time: missing unit in duration "45")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"3S", R"(time: unknown unit "S" in duration "3S")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
  };
  for (const auto& c : cases) {
    Result<Duration> got = parseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(FormatDuration, ShortText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},       {30s, "30s"},
      {90s, "1m30s"},   {1500ms, "1.5s"},
      {500ms, "500ms"}, {1h, "1h0m0s"},
      {-2s, "-2s"},     {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},     {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    if (c.d != Duration(INT64_MIN)) {
      // The text must parse back to the same count, so the micro sign written by the formatter has
      // to be one the parser knows.
      EXPECT_EQ(parseDuration(c.want)->count(), c.d.count());
    }
  }
}

}  // namespace
}  // namespace movra
