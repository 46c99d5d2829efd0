#include <pthread.h>
#include <signal.h>

#include "launcher/signals.h"

namespace movra::launcher {
namespace {

sigset_t caughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalCatcher::SignalCatcher(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set = caughtSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { loop(); });
}

SignalCatcher::~SignalCatcher() { stop(); }

void SignalCatcher::loop() {
  const sigset_t set = caughtSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    received_.store(true);  // first: whoever sees the run end sees this too
    ctx_.cancel();          // a second signal finds the context already done: no effect
  }
}

void SignalCatcher::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wake the waiting thread with a signal it waits for; it sees stopping_ and returns.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace movra::launcher
