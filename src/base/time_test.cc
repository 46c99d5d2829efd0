/*
 * Checks Time against RFC 3339 text in both directions, then its conversion to the host's zone and
 * its saturating differences. Expected values are written out as literals, 1700000000 being
 * 2023-11-14T22:13:20Z, so a mistake shared by formatter and parser cannot cancel out. The zone
 * tests set the process-wide TZ through ScopedTZ, which makes them independent of the host's own
 * zone and restores it afterwards.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace movra {
namespace {

// The offset moves the fields shown, not the instant: 22:13:20 UTC at +05:30 reads 03:43:20 on the
// next day. Nanos count forward even before the epoch, so second -1 with 999999999 is the last
// nanosecond of 1969.
TEST(Time, FormatNanoDropsTrailingZerosAndKeepsZone) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::fromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {{1700000000, 500, 5 * 3600 + 30 * 60}, "2023-11-15T03:43:20.0000005+05:30"},
      {{1700000000, 0, -8 * 3600}, "2023-11-14T14:13:20-08:00"},
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::fromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::fromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(253402300799), "9999-12-31T23:59:59Z"},
      {Time::fromUnix(-62167219200), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = formatRFC3339Nano(c.t);
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Time, FormatFailsOutsideYearsZeroTo9999) {
  // The first two instants lie one second beyond each end of the range that the test above still
  // formats.
  for (Time t : {Time::fromUnix(253402300800), Time::fromUnix(-62167219201),
                 Time{253402300799, 0, 3600}}) {  // 9999 in UTC but 10000 in its own zone
    Result<std::string> got = formatRFC3339Nano(t);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "year outside of range [0,9999]");
  }
}

TEST(Time, FormatSecondsDropsFraction) {
  // The fraction is cut, not rounded: 999999999 ns would otherwise turn :20 into :21.
  EXPECT_EQ(formatRFC3339Seconds({1700000000, 999999999, 3600}), "2023-11-14T23:13:20+01:00");
}

TEST(Time, ParseKeepsOffsetAndRoundTrips) {
  struct Case {
    std::string in;
    int64_t unix;
    // Offsets are in seconds east of UTC: +05:30 is 5 * 3600 + 30 * 60 = 19800.
    int32_t nanos, offset;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14t22:13:20.5z", 1700000000, 500000000, 0},
      {"2023-11-15T03:43:20.123456789+05:30", 1700000000, 123456789, 19800},
      {"2023-11-14T14:13:20-08:00", 1700000000, 0, -28800},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"2024-02-29T00:00:00+00:00", 1709164800, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<Time> t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    // operator== compares the offset too, so a parser that normalised to UTC would fail here;
    // sameInstant below ignores it.
    EXPECT_EQ(*t, (Time{c.unix, c.nanos, c.offset})) << c.in;
    // Written back the same (zone kept), modulo case of T/Z and a +00:00 zone.
    EXPECT_TRUE(parseRFC3339(*formatRFC3339Nano(*t))->sameInstant(*t));
  }
  EXPECT_TRUE(Time{}.isZero());
}

TEST(Time, ParseRejectsAnythingElse) {
  // Each text departs from the accepted form in some way: ten fraction digits, 29 February in a
  // common year, second 60, an offset hour of 24, a one-digit month.
  for (std::string_view bad : {"",
                               "2023-11-14",
                               "2023-11-14T22:13:20",
                               "2023-11-14 22:13:20Z",
                               " 2023-11-14T22:13:20Z",
                               "2023-11-14T22:13:20Z ",
                               "2023-11-14T22:13:20.Z",
                               "2023-11-14T22:13:20.1234567891Z",
                               "2023-13-01T00:00:00Z",
                               "2023-02-29T00:00:00Z",
                               "2023-11-31T00:00:00Z",
                               "2023-11-14T24:00:00Z",
                               "2023-11-14T22:60:00Z",
                               "2023-11-14T22:13:60Z",
                               "2023-11-14T22:13:20+0500",
                               "2023-11-14T22:13:20+24:00",
                               "2023-11-14T22:13:20+05:60",
                               "+2023-11-14T22:13:20Z",
                               "2023-1-14T22:13:20Z",
                               "2023-11-14T22:13:20UTC",
                               "2023-11-14T22:13:20+05:30x"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(parseRFC3339Seconds("2023-11-14T22:13:20Z"));
  EXPECT_FALSE(parseRFC3339Seconds("2023-11-14T22:13:20.5Z"));
}

// Sets TZ (POSIX form: no zone file needed) for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself; tzset makes the C library read the new value.
    tzset();
  }
  ~ScopedTZ() {
    // A TZ that was not set before is removed again, not left behind with some value.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Time, LocalUsesHostZone) {
  Time t;
  {
    // POSIX counts TZ offsets west of UTC, so -5:30 means 5 h 30 min east, or 19800 s. The scope
    // ends before the checks: the Time carries its offset and no longer depends on TZ.
    ScopedTZ tz("IST-5:30");
    t = Time::fromUnix(1700000000).local();
  }
  EXPECT_EQ(t.offsetSeconds, 19800);
  EXPECT_EQ(*formatRFC3339Nano(t), "2023-11-15T03:43:20+05:30");
  EXPECT_EQ(t.utc().offsetSeconds, 0);
}

// An engine's dates past 2038 (a container's creation time) take the zone offset of their own
// day. A 32-bit time_t would wrap them 136 years back, into the other season of this rule.
TEST(Time, LocalPast2038KeepsItsOwnSeason) {
  // Standard time is UTC+1; summer time, UTC+2, runs from the last Sunday of March to the last
  // Sunday of October. That gives the 3600 and 7200 expected below.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int64_t unix;
    int32_t offset;
  } cases[] = {
      {2218104000, 7200},  // 2040-04-15T12:00:00Z, summer (wrapped: 1904-03-10, winter)
      {2237976000, 3600},  // 2040-12-01T12:00:00Z, winter (wrapped: 1904-10-26, summer)
      {2147483648, 3600},  // 2038-01-19T03:14:08Z, one second past 32 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time::fromUnix(c.unix).local().offsetSeconds, c.offset) << c.unix;
  }
}

TEST(Time, NanosSinceSaturates) {
  // The nanos of b exceed those of a, so the difference must borrow a second: 1000000000 + 5 -
  // 999999999 = 6.
  Time a = Time::fromUnix(10, 5), b = Time::fromUnix(9, 999999999);
  EXPECT_EQ(a.nanosSince(b), 6);
  EXPECT_EQ(b.nanosSince(a), -6);
  // An int64_t holds about 292 years of nanoseconds; these distances are far longer and must clamp
  // to the limit of their sign instead of overflowing.
  EXPECT_EQ(Time::fromUnix(INT64_MAX / 2).nanosSince(Time::fromUnix(0)), INT64_MAX);
  EXPECT_EQ(Time{}.nanosSince(Time::fromUnix(INT64_MAX / 2)), INT64_MIN);
}

}  // namespace
}  // namespace movra
