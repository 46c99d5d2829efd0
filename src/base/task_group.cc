#include "base/task_group.h"

namespace movra {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent.withCancel()) {}

// Only joins: the first error is for a caller of wait(), and one that never asked wants none.
TaskGroup::~TaskGroup() { static_cast<void>(wait()); }

void TaskGroup::start(std::function<Error(const Context&)> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (!err.ok()) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (first_.ok()) {
          first_ = err;
          first = true;
        }
      }
      if (first) ctx_.cancel();
    }
  });
}

Error TaskGroup::wait() {
  // Joined without holding mu_, which a failing task needs to store its error.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  ctx_.cancel();
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace movra
