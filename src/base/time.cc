/*
 * Converts between instants, calendar fields and RFC 3339 text. Formatting adds the zone offset to
 * the Unix seconds, splits the sum into days and seconds of the day, and turns the days into a
 * date; parsing runs the other way and subtracts the offset. Both date conversions count years
 * from 1 March, so the leap day is the last day of a year and needs no special case. Divisions
 * that may see negative values round down, which keeps times before 1970 on the right day.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>

#include "base/time_internal.h"

namespace movra {

namespace timeinternal {

// Days-from-civil over 400-year eras: exact for every year, unlike timegm on 32-bit fields.
int64_t daysFromCivil(int64_t year, int month, int day) {
  // January and February belong to the year that began the previous March.
  year -= month <= 2 ? 1 : 0;
  // The - 399 makes the division round down for negative years: year -1 lies in era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  // doy counts from 1 March, and 153 days per five months gives the 31/30 pattern. For 1970-01-01:
  // mp 10, doy 306, yoe 369, era 4, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days counted so far in the era, so that dividing by 365 gives the year.
  // 1970-01-01 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// month must be 1..12, as it indexes the table; parse() checks that first.
int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

}  // namespace timeinternal

namespace {

using timeinternal::civilFromDays;
using timeinternal::daysFromCivil;

// Rounds toward minus infinity where / truncates toward zero: -1 by 86400 gives -1, so one second
// before the epoch falls at 23:59:59 on the day before.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Fields {
  timeinternal::Civil date;
  int hour, minute, second;
};

// The wall-clock fields of t in its own offset.
Fields fieldsOf(const Time& t) {
  int64_t shown = t.unixSeconds + t.offsetSeconds;
  int64_t days = floorDiv(shown, 86400);
  int64_t secs = shown - days * 86400;
  return {civilFromDays(days), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

void appendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int32_t abs = offset < 0 ? -offset : offset;
  // Sub-minute offsets cannot be written in RFC 3339; they are truncated to the minute.
  out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, abs / 60 % 60);
}

std::string formatBase(const Time& t) {
  Fields f = fieldsOf(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.date.year, f.date.month, f.date.day,
                     f.hour, f.minute, f.second);
}

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<Time> parse(std::string_view s, bool allowFraction) {
  int year, month, day, hour, minute, second;
  // The size test comes before the fixed-position reads and keeps them in bounds; the shortest
  // valid text, ending in Z, has 20 characters.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > timeinternal::daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    if (!allowFraction) return std::nullopt;
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Nine digits at most, so nanos stays below 1'000'000'000 and fits its 32 bits.
      if (pos - start >= 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds: .12 reads as 12 and takes seven more zeros, 120000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Time t;
  t.unixSeconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace

Time Time::nowUTC() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = floorDiv(ns, 1'000'000'000);
  return fromUnix(secs, static_cast<int32_t>(ns - secs * 1'000'000'000));
}

Time Time::nowLocal() { return nowUTC().local(); }

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  // Normalise so that nanos lands in 0..999'999'999.
  seconds += floorDiv(nanos, 1'000'000'000);
  // A nanos of -1 has just taken one second off; here it becomes 999'999'999.
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  Time t;
  t.unixSeconds = seconds;
  t.nanos = nanos;
  t.offsetSeconds = 0;
  return t;
}

Time Time::local() const {
  Time t = *this;
  t.offsetSeconds = timeinternal::localOffsetAt(unixSeconds);
  return t;
}

Time Time::utc() const {
  Time t = *this;
  t.offsetSeconds = 0;
  return t;
}

int64_t Time::nanosSince(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The direction is taken from a comparison, as the subtraction itself may overflow.
  const int64_t saturated = unixSeconds > o.unixSeconds ? kMax : kMin;
  int64_t secs = 0;
  int64_t ns = 0;
  if (__builtin_sub_overflow(unixSeconds, o.unixSeconds, &secs) ||
      __builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns)) {
    return saturated;
  }
  int64_t total = 0;
  if (__builtin_add_overflow(ns, static_cast<int64_t>(nanos) - o.nanos, &total)) {
    // The nanos differ by less than a second, so an overflow here has the sign of ns.
    return ns > 0 ? kMax : kMin;
  }
  return total;
}

Result<std::string> formatRFC3339Nano(const Time& t) {
  Fields f = fieldsOf(t);
  // Checked in t's own zone: an instant in 9999 UTC can already be in 10000 at +01:00.
  if (f.date.year < 0 || f.date.year > 9999) {
    return Error::New("year outside of range [0,9999]");
  }
  std::string out = formatBase(t);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  appendZone(out, t.offsetSeconds);
  return out;
}

std::string formatRFC3339Seconds(const Time& t) {
  std::string out = formatBase(t);
  appendZone(out, t.offsetSeconds);
  return out;
}

std::optional<Time> parseRFC3339(std::string_view text) { return parse(text, true); }

std::optional<Time> parseRFC3339Seconds(std::string_view text) { return parse(text, false); }

}  // namespace movra
