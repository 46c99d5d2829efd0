#include "base/ticker.h"

#include <limits>

#include "base/digest.h"

namespace movra {

namespace {

using std::chrono::nanoseconds;

// t + d, or the clock's last point when that lies beyond it: a period of centuries means
// "never again", not a time that wrapped into the past.
Ticker::Clock::time_point addSaturated(Ticker::Clock::time_point t, nanoseconds d) {
  const auto room = Ticker::Clock::time_point::max() - t;
  if (d >= room) return Ticker::Clock::time_point::max();
  return t + std::chrono::duration_cast<Ticker::Clock::duration>(d);
}

// a mod m in [0, m) for m > 0, whatever a's sign.
int64_t floorMod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// The high 64 bits of the 128-bit product a * b.
uint64_t mulHigh(uint64_t a, uint64_t b) {
  const uint64_t aLo = a & 0xffffffffu, aHi = a >> 32, bLo = b & 0xffffffffu, bHi = b >> 32;
  const uint64_t lolo = aLo * bLo, hilo = aHi * bLo, lohi = aLo * bHi, hihi = aHi * bHi;
  const uint64_t mid = (lolo >> 32) + (hilo & 0xffffffffu) + lohi;
  return hihi + (hilo >> 32) + (mid >> 32);
}

}  // namespace

Ticker::Ticker(nanoseconds period, Clock::time_point start)
    : period_(period.count() > 0 ? period : nanoseconds(1)),
      first_(addSaturated(start, period_)),
      next_(first_) {}

Ticker::Ticker(nanoseconds period, Clock::time_point first, bool)
    : period_(period.count() > 0 ? period : nanoseconds(1)), first_(first), next_(first) {}

Ticker Ticker::startingAt(nanoseconds period, Clock::time_point first) {
  return Ticker(period, first, true);
}

Ticker::Clock::time_point Ticker::dueAtOrAfter(Clock::time_point t) const {
  if (first_ == Clock::time_point::max()) return first_;
  const nanoseconds elapsed = t - first_;
  int64_t n = elapsed / period_;  // whole periods since the first tick
  if (elapsed % period_ != nanoseconds::zero()) ++n;
  if (n >= std::numeric_limits<int64_t>::max() / period_.count()) return Clock::time_point::max();
  return addSaturated(first_, n * period_);
}

bool Ticker::poll(Clock::time_point now) {
  if (now < next_) return false;
  // Drop every due time up to now; the next one is the first strictly after now.
  next_ = dueAtOrAfter(now);
  if (next_ == now) next_ = addSaturated(now, period_);
  return true;
}

bool Ticker::wait(const Context& ctx) {
  for (;;) {
    if (ctx.done()) return false;
    if (poll()) return true;
    if (ctx.waitUntil(next_)) return false;
  }
}

void Ticker::skipUntil(Clock::time_point t) {
  if (t <= next_) return;
  next_ = dueAtOrAfter(t);
}

nanoseconds phaseFor(std::string_view key, nanoseconds period) {
  if (period.count() <= 0) return nanoseconds::zero();
  // The digest's first 64 bits, scaled to the period: (h * period) / 2^64 is uniform over
  // [0, period) for a uniform h, without the bias of h mod period.
  const std::string hex = sha256Hex(key);
  uint64_t h = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = hex[i];
    h = (h << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return nanoseconds(static_cast<int64_t>(mulHigh(h, static_cast<uint64_t>(period.count()))));
}

nanoseconds phasedDelay(nanoseconds period, nanoseconds phase, nanoseconds sinceEpoch,
                        nanoseconds minLead) {
  if (period.count() <= 0) return minLead;
  const int64_t p = period.count();
  const int64_t lead = minLead.count() > 0 ? minLead.count() : 0;
  // Where the clock stands in the period at now + minLead, and how far on the phase lies.
  const int64_t at = floorMod(floorMod(sinceEpoch.count(), p) + floorMod(lead, p), p);
  const int64_t ahead = floorMod(floorMod(phase.count(), p) - at, p);
  const int64_t room = std::numeric_limits<int64_t>::max() - lead;
  return nanoseconds(ahead > room ? std::numeric_limits<int64_t>::max() : lead + ahead);
}

Ticker phasedTicker(std::string_view key, nanoseconds period, Ticker::Clock::time_point start,
                    const Time& wallNow) {
  if (period.count() <= 0) return Ticker(period, start);
  const nanoseconds sinceEpoch(wallNow.nanosSince(Time::fromUnix(0)));
  const nanoseconds delay = phasedDelay(period, phaseFor(key, period), sinceEpoch, period / 2);
  return Ticker::startingAt(period, addSaturated(start, delay));
}

Time skipFor(Ticker& ticker, nanoseconds wait, Ticker::Clock::time_point now, const Time& wallNow) {
  ticker.skipUntil(addSaturated(now, wait));
  // Beyond a century ahead is "never" for a log line: shown as a century ahead.
  constexpr int64_t kCenturySeconds = int64_t{100} * 366 * 86400;
  const Ticker::Clock::time_point due = ticker.nextDue();
  const int64_t ahead = due <= now ? 0
                        : due - now >= std::chrono::seconds(kCenturySeconds)
                            ? kCenturySeconds * 1'000'000'000
                            : std::chrono::duration_cast<nanoseconds>(due - now).count();
  const int64_t nanos = int64_t{wallNow.nanos} + ahead % 1'000'000'000;
  return Time::fromUnix(wallNow.unixSeconds + ahead / 1'000'000'000 + nanos / 1'000'000'000,
                        static_cast<int32_t>(nanos % 1'000'000'000));
}

}  // namespace movra
