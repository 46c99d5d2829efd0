/*
 * Turns duration text into a signed nanosecond count and back. The parser strips the sign, then
 * takes number and unit pairs in a loop, adding each as an unsigned magnitude, and applies the
 * sign only at the end. The formatter also works on the magnitude, splitting off the fraction
 * first and then seconds, minutes and hours.
 */
#include "base/duration.h"

#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace movra {

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kM = 60 * kS;
constexpr uint64_t kH = 60 * kM;
// The magnitude of INT64_MIN, one more than INT64_MAX. A magnitude may reach it inside the loop,
// because only the sign decides at the end whether it fits.
constexpr uint64_t kLimit = uint64_t{1} << 63;  // |int64 min|

uint64_t unitValue(std::string_view u) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNs}, {"us", kUs}, {"\xC2\xB5s", kUs}, {"\xCE\xBCs", kUs},
      {"ms", kMs}, {"s", kS},   {"m", kM},          {"h", kH},
  };
  for (const auto& [name, value] : kUnits) {
    if (u == name) return value;
  }
  // No unit has the value 0, so it can mean unknown; the caller must test for it before dividing
  // by the unit.
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) { return Error::New("time: invalid duration " + quote(orig)); }

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only this exact text may go without a unit: "00" enters the loop and fails there.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid(orig);
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && isDigit(s[i])) {
      // The flag stays set, so wrapped values from later digits are never used.
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
      ++i;
    }
    if (overflow) return invalid(orig);
    bool haveWhole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits in 64 bits only lose precision.
    uint64_t frac = 0;
    double scale = 1;
    bool haveFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool saturated = false;
      while (j < s.size() && isDigit(s[j])) {
        if (!saturated) {
          // Dropped digits leave scale alone too, so frac / scale stays the right ratio, just
          // shortened.
          if (frac > (kLimit - 1) / 10) {
            saturated = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      haveFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!haveWhole && !haveFrac) return invalid(orig);  // "." or ".s"
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitValue(u);
    if (unit == 0) {
      return Error::New("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }
    if (whole > kLimit / unit) return invalid(orig);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so 5 * 360000000000 ns adds 30 minutes; anything below
      // one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    total += v;
    if (total > kLimit) return invalid(orig);
  }
  if (neg) {
    // INT64_MIN has no positive counterpart that could be negated, so it is given directly.
    return Duration(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v (prec digits, trailing zeros dropped) and returns v / 10^prec.
uint64_t appendFraction(std::string& digits, uint64_t v, int prec) {
  // Digits come out last one first, so each is put in front. With v = 1500 and prec = 3, two zeros
  // are dropped, ".5" goes before the unit and 1 is returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) frac.insert(frac.begin(), d);
    v /= 10;
  }
  if (print) digits = "." + frac + digits;
  return v;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, giving 2^63.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kS) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < kUs) {
      unit = "ns";
    } else if (u < kMs) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    u = appendFraction(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    std::string tail = "s";
    u = appendFraction(tail, u, 9);
    // For 90 s, u is 90 here: "30s" is written first, then the remaining minute goes in front,
    // giving "1m30s".
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace movra
