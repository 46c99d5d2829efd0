// Ticker: periodic ticks without a thread of its own.
//
// Ticks fall due at start + n * period (n >= 1), so the first tick comes one period after the
// ticker is made, however long the work in between takes. At most one tick is held while the
// owner is busy: a wait that starts after one or more due times have passed returns at once,
// and the due times missed meanwhile are dropped.
//
// Thread-safety: one owner; not for use from several threads at once.
#pragma once

#include <chrono>

#include "base/context.h"

namespace movra {

class Ticker {
 public:
  using Clock = Context::Clock;

  explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now());

  // The time the next tick is (or was) due.
  Clock::time_point nextDue() const { return next_; }

  // Takes the pending tick if one is due; otherwise false.
  bool poll(Clock::time_point now = Clock::now());

  // Blocks until the next tick (true) or the end of ctx (false).
  bool wait(const Context& ctx);

 private:
  void consume(Clock::time_point now);
  std::chrono::nanoseconds period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace movra
