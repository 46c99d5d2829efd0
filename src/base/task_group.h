// TaskGroup: tasks on threads, the first error cancels the group's context, wait() joins all.
//
// Thread-safety: start() and wait() are called by the owner's thread. Tasks run concurrently
// and receive the group's context. The destructor waits for every task, so no task outlives
// the group.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace movra {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by the first task error and once more when wait() ends.
  const Context& context() const { return ctx_; }

  void start(std::function<Error(const Context&)> task);

  // Joins every task started so far and returns the first error (success when none failed).
  Error wait();

 private:
  Context ctx_;
  std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace movra
