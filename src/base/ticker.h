// Ticker: periodic ticks without a thread of its own.
//
// Ticks fall due at first + n * period (n >= 0). Made from a start, the first tick comes one
// period after it, however long the work in between takes; made with startingAt, at the point
// given (a phase of the period, see phasedDelay). At most one tick is held while the owner is
// busy: a wait that starts after one or more due times have passed returns at once, and the
// due times missed meanwhile are dropped. skipUntil drops the ticks before a point (a server
// that asked us to come back later) and keeps the rhythm: the next tick is one of the same
// series.
//
// Thread-safety: one owner; not for use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/time.h"

namespace movra {

class Ticker {
 public:
  using Clock = Context::Clock;

  explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now());

  // Ticks at first, first + period, ...
  static Ticker startingAt(std::chrono::nanoseconds period, Clock::time_point first);

  // The time the next tick is (or was) due.
  Clock::time_point nextDue() const { return next_; }

  // Takes the pending tick if one is due; otherwise false.
  bool poll(Clock::time_point now = Clock::now());

  // Blocks until the next tick (true) or the end of ctx (false).
  bool wait(const Context& ctx);

  // Drops every tick due before t: the next one is the first of the series at or after t. A t
  // before the next due time changes nothing.
  void skipUntil(Clock::time_point t);

 private:
  Ticker(std::chrono::nanoseconds period, Clock::time_point first, bool);
  // The first due time of the series at or after t (t >= first_).
  Clock::time_point dueAtOrAfter(Clock::time_point t) const;
  std::chrono::nanoseconds period_;
  Clock::time_point first_;
  Clock::time_point next_;
};

// The phase of a key within a period: a point of [0, period) taken from the key's SHA-256, so
// one key always gets the same phase and many keys spread evenly over the period. A period of
// 0 or less gives 0.
std::chrono::nanoseconds phaseFor(std::string_view key, std::chrono::nanoseconds period);

// How long from now until the clock next shows the phase: the smallest delay d >= minLead with
// (sinceEpoch + d) mod period == phase, where sinceEpoch is the wall clock's time since the
// Unix epoch. Anchored to the wall clock, a host lands on its phase however it was started.
// phase is taken mod period; a period of 0 or less gives minLead.
std::chrono::nanoseconds phasedDelay(std::chrono::nanoseconds period,
                                     std::chrono::nanoseconds phase,
                                     std::chrono::nanoseconds sinceEpoch,
                                     std::chrono::nanoseconds minLead);

// A ticker at key's phase of the wall clock (phaseFor, phasedDelay): ticks keep the period and
// fall where (Unix time) mod period == phase, the first at least half a period after start, so
// a report sent at start is not followed at once by another. wallNow is the wall clock at start.
Ticker phasedTicker(std::string_view key, std::chrono::nanoseconds period,
                    Ticker::Clock::time_point start, const Time& wallNow);

// Drops the ticks of the next `wait` (skipUntil now + wait) and returns when the next tick
// falls by the wall clock, whose reading at now is wallNow.
Time skipFor(Ticker& ticker, std::chrono::nanoseconds wait, Ticker::Clock::time_point now,
             const Time& wallNow);

}  // namespace movra
