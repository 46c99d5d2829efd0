// SignalCatcher: the first interrupt (SIGINT) or terminate (SIGTERM) cancels the run context.
//
// Construct it on the main thread before any other thread starts: it blocks both signals in
// the calling thread, so every thread made afterwards inherits the block, and one thread of
// its own receives them with sigwait. Later signals are caught and have no further effect.
// stop() (also run by the destructor) ends and joins that thread; the signals stay blocked,
// so one that arrives while the process exits is discarded.
//
// Thread-safety: construct, stop and destroy from one thread.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace movra::launcher {

class SignalCatcher {
 public:
  // ctx is the context to cancel; it must be cancellable (made by withCancel()).
  explicit SignalCatcher(Context ctx);
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  void stop();
  // True once an interrupt or terminate has arrived: the run is being stopped on request.
  bool received() const { return received_.load(); }

 private:
  void loop();
  Context ctx_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> received_{false};
  std::thread thread_;
};

}  // namespace movra::launcher
