#include "base/ticker.h"

#include <limits>

namespace movra {

namespace {

// t + d, or the clock's last point when that lies beyond it: a period of centuries means
// "never again", not a time that wrapped into the past.
Ticker::Clock::time_point addSaturated(Ticker::Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Ticker::Clock::time_point::max() - t;
  if (d >= room) return Ticker::Clock::time_point::max();
  return t + std::chrono::duration_cast<Ticker::Clock::duration>(d);
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period, Clock::time_point start)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      start_(start),
      next_(addSaturated(start, period_)) {}

void Ticker::consume(Clock::time_point now) {
  // Drop every due time up to now; the next one is the first strictly after now.
  auto elapsed = now - start_;
  auto n = elapsed / period_;  // whole periods since the start
  if (n >= std::numeric_limits<decltype(n)>::max() / period_.count()) {
    next_ = Clock::time_point::max();
    return;
  }
  next_ = addSaturated(start_, (n + 1) * period_);
}

bool Ticker::poll(Clock::time_point now) {
  if (now < next_) return false;
  consume(now);
  return true;
}

bool Ticker::wait(const Context& ctx) {
  for (;;) {
    if (ctx.done()) return false;
    if (poll()) return true;
    if (ctx.waitUntil(next_)) return false;
  }
}

}  // namespace movra
