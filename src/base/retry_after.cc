/*
 * Turns a Retry-After value into a wait. retryAfterDelay filters on the status, trims the value,
 * then reads it as digits or hands it to parseHttpDate, which picks one of three parsers by the
 * fourth character. Each parser walks a Cursor over the text and fills a Fields; toTime then
 * checks the ranges and converts to Unix seconds. A mismatch makes the cursor fail for good, so
 * the parsers run straight through and test atEnd once.
 */
#include "base/retry_after.h"

#include <array>
#include <cstdint>

#include "base/strings.h"
#include "base/time_internal.h"

namespace movra {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A bounded cursor over the text; every step fails once the text does not match.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && s_.empty(); }

  void lit(std::string_view want) {
    if (ok_ && s_.substr(0, want.size()) == want) {
      s_.remove_prefix(want.size());
    } else {
      ok_ = false;
    }
  }
  // Exactly n digits.
  int digits(size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!ok_ || s_.empty() || s_[0] < '0' || s_[0] > '9') {
        ok_ = false;
        return 0;
      }
      v = v * 10 + (s_[0] - '0');
      s_.remove_prefix(1);
    }
    return v;
  }
  // Index of the name at the cursor, taken whole; -1 when none matches.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (s_.substr(0, names[i].size()) == names[i]) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

struct Fields {
  int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0, hour = 0, minute = 0, second = 0;
};

void timeOfDay(Cursor& c, Fields& f) {
  f.hour = c.digits(2);
  c.lit(":");
  f.minute = c.digits(2);
  c.lit(":");
  f.second = c.digits(2);
}

std::optional<Time> toTime(const Fields& f) {
  // The month is checked first because daysInMonth takes it as an argument. Second 60 is let
  // through for a leap second: 23:59:60 comes out as 00:00:00 of the next day.
  if (f.month < 1 || f.day < 1 || f.day > timeinternal::daysInMonth(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  const int64_t days = timeinternal::daysFromCivil(f.year, f.month, f.day);
  return Time::fromUnix(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> imfFixdate(std::string_view s) {
  Cursor c(s);
  Fields f;
  // The weekday must be a known name but is not compared with the date.
  c.name(kDays);
  c.lit(", ");
  f.day = c.digits(2);
  c.lit(" ");
  f.month = c.name(kMonths) + 1;
  c.lit(" ");
  f.year = c.digits(4);
  c.lit(" ");
  timeOfDay(c, f);
  c.lit(" GMT");
  return c.atEnd() ? toTime(f) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> rfc850Date(std::string_view s, const Time& now) {
  Cursor c(s);
  Fields f;
  c.name(kLongDays);
  c.lit(", ");
  f.day = c.digits(2);
  c.lit("-");
  f.month = c.name(kMonths) + 1;
  c.lit("-");
  const int yy = c.digits(2);
  c.lit(" ");
  timeOfDay(c, f);
  c.lit(" GMT");
  if (!c.atEnd()) return std::nullopt;
  // Puts the two digits in now's century, then steps back one if that lies over 50 years ahead: in
  // 2025, 80 gives 2080, past 2075, so 1980, while 30 stays 2030.
  const int64_t nowYear = timeinternal::civilFromDays(now.unixSeconds / 86400).year;
  f.year = nowYear - nowYear % 100 + yy;
  if (f.year > nowYear + 50) f.year -= 100;
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> asctimeDate(std::string_view s) {
  Cursor c(s);
  Fields f;
  c.name(kDays);
  c.lit(" ");
  f.month = c.name(kMonths) + 1;
  c.lit(" ");
  // A one-digit day is padded with a second space, which falls at index 8 of "Sun Nov  6".
  if (!s.empty() && s.size() > 8 && s[8] == ' ') {
    c.lit(" ");
    f.day = c.digits(1);
  } else {
    f.day = c.digits(2);
  }
  c.lit(" ");
  timeOfDay(c, f);
  c.lit(" ");
  f.year = c.digits(4);
  return c.atEnd() ? toTime(f) : std::nullopt;
}

}  // namespace

std::optional<Time> parseHttpDate(std::string_view text, const Time& now) {
  // Index 3 directly follows a short weekday, while in a long one such as "Sunday" it is still a
  // letter.
  if (text.size() > 3 && text[3] == ',') return imfFixdate(text);
  if (text.size() > 3 && text[3] == ' ') return asctimeDate(text);
  return rfc850Date(text, now);
}

std::optional<Duration> retryAfterDelay(int status, std::string_view value, const Time& now,
                                        Duration cap) {
  if (status != 429 && status != 503) return std::nullopt;
  const std::string_view v = trimSpaceView(value);
  if (v.empty() || cap <= Duration::zero()) return std::nullopt;

  Duration wait{};
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    // Whole seconds; any number of digits, so a huge one is cut to the cap, not wrapped.
    const int64_t capSeconds = std::chrono::duration_cast<std::chrono::seconds>(cap).count() + 1;
    // capSeconds is one above the whole seconds of cap, so a count beyond it surely exceeds cap
    // even when cap has a fraction. With a cap of 1 h it is 3601: a long run of nines stops at
    // 9999, before it can overflow.
    int64_t seconds = 0;
    for (char d : v) {
      seconds = seconds * 10 + (d - '0');
      if (seconds > capSeconds) break;
    }
    wait = seconds > capSeconds ? cap : Duration(std::chrono::seconds(seconds));
  } else {
    std::optional<Time> at = parseHttpDate(v, now);
    if (!at) return std::nullopt;
    wait = Duration(at->nanosSince(now));
  }
  if (wait <= Duration::zero()) return std::nullopt;
  return wait > cap ? cap : wait;
}

}  // namespace movra
