#include "base/ticker.h"

namespace movra {

Ticker::Ticker(std::chrono::nanoseconds period, Clock::time_point start)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      start_(start),
      next_(start + period_) {}

void Ticker::consume(Clock::time_point now) {
  // Drop every due time up to now; the next one is the first strictly after now.
  auto elapsed = now - start_;
  auto n = elapsed / period_ + 1;
  next_ = start_ + n * period_;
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
