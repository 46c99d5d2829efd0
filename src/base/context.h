// Context: cancellation and deadlines as a tree (background, with cancel, with deadline).
//
// A Context is a cheap, copyable handle. Cancelling a context cancels all its descendants; a
// child never outlives the effect of its parent's cancellation. Deadlines are not driven by a
// timer thread: done() and err() compare against the clock, and every wait computes its own
// wake-up time, so a deadline needs no resources of its own.
//
// Every blocking operation in the program takes a `const Context&` and returns promptly once
// it is done: either poll done() (libcurl progress callbacks, child-process waits) or block in
// waitUntil()/waitFor(), which wake on cancellation. onCancel() callbacks let a waiter that
// sleeps in another primitive (curl_multi_poll) be woken on cancellation.
//
// Thread-safety: all operations may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace movra {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child that is cancelled by cancel() (on it or any ancestor).
  Context withCancel() const;
  // A child that is also done at the deadline (or its parent's, whichever comes first).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and all its descendants with Canceled(). No effect on background() or on
  // a context that is already done. Releasing a deadline-bound child is cancel().
  void cancel() const;

  bool done() const { return !err().ok(); }
  // Success while running; Canceled() or DeadlineExceeded() (the sentinels) once done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is done or the time comes. True when the context is done.
  bool waitUntil(Clock::time_point t) const;
  bool waitFor(std::chrono::nanoseconds d) const { return waitUntil(Clock::now() + d); }
  // Blocks until the context is done (a deadline counts).
  void wait() const;

  // Runs fn once when the context is cancelled (at once, on this thread, when it already is).
  // Deadlines do not trigger it: waiters compute their own time-outs from deadline(). The
  // returned token unregisters the callback when destroyed; after its destruction fn is not
  // running and will not run.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  friend class Context;
  Registration(std::shared_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  std::shared_ptr<State> s_;
  uint64_t id_;
};

// Cancels a context when the scope ends: `auto ctx = parent.withTimeout(10s); CancelOnExit g(ctx);`
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace movra
