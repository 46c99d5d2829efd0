/*
 * Runs statfs calls on detached worker threads so that a caller can stop waiting for one that
 * blocks. run joins or creates a Query in inflight_, submit queues it, and a worker executes it
 * and publishes the result, which the caller copies unless it gave up first and marked the query
 * stuck. One mutex covers the map, the queue, the counters and the query flags, and is released
 * while a statfs runs. The mount table functions pick the mounts that may skip this hand-off.
 */
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "hostmetrics/usage_guard_internal.h"

namespace movra::hostmetrics {
namespace {

// Whole seconds print as "2s", anything else in milliseconds, so 1500ms stays "1500ms"; fractions
// of a millisecond are cut off.
std::string budgetText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Held through shared_ptr by the map, the queue, the worker and the waiters, so it survives a
// caller that gives up.
struct Query {
  std::string path;
  StatfsFunc statfs;
  bool done = false;
  bool stuck = false;  // a waiter gave up on it
  std::optional<Result<FsStat>> result;
  std::condition_variable cv;  // waited on under Guard::mu
};

class Guard {
 public:
  static Guard& get() {
    static Guard* g = new Guard;  // never freed: blocked workers may outlive main
    return *g;
  }

  Result<FsStat> run(const Context& ctx, const std::string& path, std::chrono::nanoseconds budget,
                     const StatfsFunc& statfs) {
    if (auto e = ctx.err(); !e.ok()) return Error::wrap("statfs " + quote(path), e);
    auto until = Context::Clock::now() + budget;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;

    std::shared_ptr<Query> q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = inflight_.find(path);
      if (it != inflight_.end()) {
        if (it->second->stuck) {
          return Error::New("statfs " + quote(path) + ": an earlier query has not returned");
        }
        // The first caller's statfs serves both; this caller's own is not used, but its own time
        // limit still applies.
        q = it->second;  // another collection asked a moment ago: share its query
      } else {
        q = std::make_shared<Query>();
        q->path = path;
        q->statfs = statfs;
        inflight_.emplace(path, q);
        if (!submit(q)) {
          inflight_.erase(path);
          return Error::New("statfs " + quote(path) + ": cannot start a worker thread");
        }
      }
    }

    // Registered without holding mu_: the callback may run at once and takes mu_ itself.
    auto wake = ctx.onCancel([this, q] {
      // Without the lock, the notification could fall between the waiter's check of ctx.done() and
      // its sleep, and be lost.
      std::lock_guard<std::mutex> lock(mu_);
      q->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    q->cv.wait_until(lock, until, [&] { return q->done || ctx.done(); });
    // Copied, not moved, since other waiters may read the same result. A finished query wins even
    // if the context has ended too.
    if (q->done) return *q->result;
    // Set on cancellation as well as on timeout. Callers already waiting keep waiting; new ones
    // are refused until the worker erases the entry.
    q->stuck = true;
    lock.unlock();
    if (auto e = ctx.err(); !e.ok()) return Error::wrap("statfs " + quote(path), e);
    return Error::New("statfs " + quote(path) + ": no answer within " + budgetText(budget));
  }

  bool stuck(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inflight_.find(path);
    return it != inflight_.end() && it->second->stuck;
  }

  size_t threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  static constexpr size_t kMaxIdle = 2;

  // Under mu_. Every queued query has an idle worker or a new one.
  bool submit(std::shared_ptr<Query> q) {
    queue_.push_back(std::move(q));
    // idle_ still counts workers that were notified but have not woken, so it is compared with the
    // whole queue: with one idle worker and one query already queued, the new one makes two and
    // gets its own thread rather than waiting behind a call that may block.
    if (idle_ >= queue_.size()) {
      work_.notify_one();
      return true;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // mu_ has been held since the push, so the last element is still this query.
      queue_.pop_back();
      return false;
    }
    ++threads_;
    return true;
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
      std::shared_ptr<Query> q = std::move(queue_.front());
      queue_.pop_front();
      StatfsFunc statfs = std::move(q->statfs);
      lock.unlock();
      Result<FsStat> r = statfs(q->path);  // may block for as long as the mount is dead
      // Destroys the callable and its captures outside mu_ and before any waiter can see the query
      // as done.
      statfs = nullptr;
      lock.lock();
      q->result.emplace(std::move(r));
      q->done = true;
      // Erased whether stuck or not: results are not cached, and the next caller starts a new
      // query.
      if (auto it = inflight_.find(q->path); it != inflight_.end() && it->second == q) {
        inflight_.erase(it);
      }
      q->cv.notify_all();
      // idle_ does not include this worker, so it leaves only when two others are already waiting.
      if (queue_.empty() && idle_ >= kMaxIdle) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Query>> queue_;
  std::unordered_map<std::string, std::shared_ptr<Query>> inflight_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

}  // namespace

Result<FsStat> guardedStatfs(const Context& ctx, const std::string& path,
                             std::chrono::nanoseconds budget, const StatfsFunc& statfs) {
  return Guard::get().run(ctx, path, budget, statfs);
}

bool statfsAlwaysReturns(std::string_view fstype) {
  static const NameList kLocal = {
      "bcachefs", "binfmt_misc", "bpf",      "btrfs",    "cgroup",     "cgroup2",   "configfs",
      "debugfs",  "devpts",      "devtmpfs", "efivarfs", "erofs",      "exfat",     "ext2",
      "ext3",     "ext4",        "f2fs",     "fusectl",  "hfsplus",    "hugetlbfs", "iso9660",
      "jfs",      "mqueue",      "msdos",    "nilfs2",   "nsfs",       "ntfs3",     "overlay",
      "proc",     "pstore",      "ramfs",    "reiserfs", "securityfs", "selinuxfs", "squashfs",
      "sysfs",    "tmpfs",       "tracefs",  "udf",      "vfat",       "xfs",       "zfs",
      "zonefs"};
  return kLocal.contains(fstype);
}

MountSet directStatfsMounts(const std::vector<Partition>& parts) {
  std::vector<std::string_view> guarded;
  std::vector<std::string_view> out;
  out.reserve(parts.size());
  for (const Partition& p : parts) {
    if (!statfsAlwaysReturns(p.Fstype)) {
      guarded.push_back(p.Mountpoint);
    } else if (!p.Mountpoint.empty()) {
      out.push_back(p.Mountpoint);
    }
  }
  if (guarded.empty()) return MountSet(out);  // the common case: nothing to walk past
  std::sort(guarded.begin(), guarded.end());
  auto isGuarded = [&](std::string_view m) {
    return std::binary_search(guarded.begin(), guarded.end(), m);
  };
  // Tested apart because the prefix loop starts past the leading "/" and never yields "/" itself.
  const bool rootGuarded = isGuarded("/");
  // A guarded mount point on the path: "/" and every prefix ending before a "/", then the mount
  // point itself (it may be listed again with a guarded type, stacked or shadowed).
  auto underGuarded = [&](std::string_view m) {
    if (rootGuarded) return true;
    // "/srv/a/b" tests "/srv" and "/srv/a", then itself. "/mnt/nfsx" tests "/mnt" and itself, so a
    // guarded "/mnt/nfs" does not match it.
    for (size_t i = m.find('/', 1); i != std::string_view::npos; i = m.find('/', i + 1)) {
      if (isGuarded(m.substr(0, i))) return true;
    }
    return isGuarded(m);
  };
  std::erase_if(out, underGuarded);
  return MountSet(out);
}

MountSet::MountSet(const std::vector<std::string_view>& mounts) : set_(mounts.size()) {
  size_t bytes = 0;
  for (std::string_view m : mounts) bytes += m.size();
  // Sized in full before any view is taken, as a later reallocation would leave the views in set_
  // dangling. "/" and "/boot" need 6 bytes and start at 0 and 1.
  text_.resize(bytes);
  size_t at = 0;
  for (std::string_view m : mounts) {
    std::copy(m.begin(), m.end(), text_.begin() + static_cast<std::ptrdiff_t>(at));
    set_.insert({text_.data() + at, m.size()});
    at += m.size();
  }
}

std::vector<std::string> MountSet::list() const {
  std::vector<std::string_view> views = set_.list();
  std::sort(views.begin(), views.end());
  return {views.begin(), views.end()};
}

bool mountStuck(const std::string& path) { return Guard::get().stuck(path); }
size_t usageGuardThreads() { return Guard::get().threads(); }

}  // namespace movra::hostmetrics
