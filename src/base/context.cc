/*
 * Keeps cancellation and deadlines in a tree of shared states, one per derived context. Cancelling
 * pushes a flag down the tree, waking waiters and running callbacks on the cancelling thread,
 * while deadlines are copied into a child at creation and only compared with the clock. Each state
 * has its own mutex, which is released before callbacks run or children are visited.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace movra {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it where only its value matters (err(), which libcurl's
  // progress callback asks many times a request).
  std::atomic<bool> cancelled{false};
  bool root = false;
  std::optional<Clock::time_point> deadline;  // own deadline, already min'ed with the parent's
  // Children are held weakly, so this link is what keeps an intermediate context in the tree once
  // its handles are gone; without it, cancelling a grandparent would no longer reach the
  // grandchild.
  std::shared_ptr<State> parent;              // keeps ancestors alive for err() checks
  std::vector<std::weak_ptr<State>> children;
  // Starts at 1 because id 0 means "not registered" in onCancel() and Registration.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t runningCallback = 0;  // id of the callback being run, 0 for none
  std::condition_variable callbackDone;

  void cancelTree() {
    std::vector<std::shared_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      // Set under mu although it is atomic: a waiter that has just found its predicate false could
      // otherwise miss the notification and sleep on.
      cancelled = true;
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
      // Taken out under the lock and run after it, in order of registration, so that a callback
      // may itself use this context.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard<std::mutex> lock(mu);
        runningCallback = id;
      }
      fn();
      {
        std::lock_guard<std::mutex> lock(mu);
        runningCallback = 0;
      }
      callbackDone.notify_all();
    }
    for (auto& k : kids) k->cancelTree();
  }

  bool cancelledNow() const { return cancelled.load(std::memory_order_acquire); }
};

Context Context::background() {
  static std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  bool parentCancelled;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      auto& kids = s_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(),
                                [](const std::weak_ptr<State>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  // A plain store is enough: the new child has no waiters, callbacks or children yet.
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = withCancel();
  // A child can only shorten the deadline: withTimeout(10s) under a parent with 5 s left keeps the
  // 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const {
  if (s_->root) return;
  s_->cancelTree();
}

Error Context::err() const {
  if (s_->cancelledNow()) return Canceled();
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineExceeded();
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  Clock::time_point until = t;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  // With t 10 s away and the deadline 3 s away, this sleeps at most about 3 s and done() then
  // gives true.
  s_->cv.wait_until(lock, until, [&] { return s_->cancelled || Clock::now() >= until; });
  lock.unlock();
  return done();
}

void Context::wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->deadline) {
    auto until = *s_->deadline;
    s_->cv.wait_until(lock, until, [&] { return s_->cancelled || Clock::now() >= until; });
  } else {
    // Without a deadline only cancellation ends this, so on background() it never returns.
    s_->cv.wait(lock, [&] { return s_->cancelled.load(); });
  }
}

std::unique_ptr<Context::Registration> Context::onCancel(std::function<void()> fn) const {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->cancelled) {
      id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
    }
  }
  // Already cancelled: fn was not moved from, and runs here without the lock.
  if (id == 0) {
    fn();
  }
  return std::unique_ptr<Registration>(new Registration(s_, id));
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id_);
  // Waits while fn is in progress on the cancelling thread. A callback must not destroy its own
  // Registration, as it would wait for itself.
  s_->callbackDone.wait(lock, [&] { return s_->runningCallback != id_; });
}

}  // namespace movra
