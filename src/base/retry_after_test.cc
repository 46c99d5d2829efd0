/*
 * Checks the date parser and the delay rules against a fixed now, so no result depends on the
 * clock. Both tests build on kExample, the moment that the three sample texts spell. The tables
 * run in loops, where SCOPED_TRACE names the row that failed.
 */
#include "base/retry_after.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace movra {
namespace {

using namespace std::chrono_literals;

// 1994-11-06T08:49:37Z, the example date of HTTP.
constexpr int64_t kExample = 784111777;

TEST(ParseHttpDate, TheThreeFormsAndWhatIsNotOne) {
  const Time now = Time::fromUnix(kExample);
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    std::optional<Time> t = parseHttpDate(text, now);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unixSeconds, kExample);
  }
  EXPECT_EQ(parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", now)->unixSeconds, 0);
  EXPECT_EQ(parseHttpDate("Thu Feb 29 12:00:00 2024", now)->unixSeconds, 1709208000);
  // Three near misses show how strict the field widths are: a one-digit day fails digits(2), the
  // four-digit year of the dashed form leaves "94" where a space must follow, and the last form
  // with a single space before the 6 has its day read as two digits.
  for (const char* text : {
           "Sun, 06 Nov 1994 08:49:37 UTC",  // GMT only
           "Sun, 06 Nov 1994 08:49:37 +0000",
           "Sun, 6 Nov 1994 08:49:37 GMT",   // two-digit day
           "Sun, 31 Nov 1994 08:49:37 GMT",  // no such day
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nob 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // spaces are the caller's to trim
           "Sun, 06 Nov 1994 08:49:37",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "1994-11-06T08:49:37Z",
           "",
           "Sun,",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHttpDate(text, now).has_value());
  }
  // A two-digit year is read as the one nearest before 50 years ahead of now.
  const Time in2025 = Time::fromUnix(1766300000);
  // 2025 gives a limit of 2075: 80 is read as 2080 and moved to 1980, and 30 stays 2030.
  EXPECT_EQ(parseHttpDate("Tuesday, 01-Jan-80 00:00:00 GMT", in2025)->unixSeconds, 315532800);
  EXPECT_EQ(parseHttpDate("Tuesday, 01-Jan-30 00:00:00 GMT", in2025)->unixSeconds, 1893456000);
}

TEST(RetryAfterDelay, SecondsAndDatesCappedBadValuesIgnored) {
  const Time now = Time::fromUnix(kExample);
  const Duration cap = 1h;
  // The row for the year 9999 lies about 8000 years ahead, beyond the roughly 292 years that a
  // signed 64-bit count of nanoseconds can hold, so it also checks that the difference does not
  // wrap.
  struct Case {
    int status;
    std::string value;
    std::optional<Duration> want;
  } cases[] = {
      {503, "120", 120s},
      {429, " 5 ", 5s},
      {503, "Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {429, "Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {503, "Sun Nov  6 08:50:37 1994", 60s},
      {503, "3600", 1h},
      {503, "3601", cap},                           // more than the cap: the cap
      {503, "99999999999999999999999999999", cap},  // no wrap-around
      {503, "Fri, 31 Dec 9999 23:59:59 GMT", cap},
      {503, "0", std::nullopt},                              // no wait at all
      {503, "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // now
      {503, "Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt},  // the past
      {503, "-5", std::nullopt},
      {503, "1.5", std::nullopt},
      {503, "+5", std::nullopt},
      {503, "5s", std::nullopt},
      {503, "soon", std::nullopt},
      {503, "", std::nullopt},
      {500, "120", std::nullopt},  // only an overloaded server's reply counts
      {302, "120", std::nullopt},
      {200, "120", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.value);
    EXPECT_EQ(retryAfterDelay(c.status, c.value, now, cap), c.want);
  }
  // With a cap of zero even a valid number of seconds gives no wait.
  EXPECT_EQ(retryAfterDelay(503, "120", now, 0s), std::nullopt);
}

}  // namespace
}  // namespace movra
