// The stuck-mount guard of the Linux source.
//
// statvfs(2) on a dead network filesystem may never return. Each query therefore runs on a
// worker thread and the caller waits at most its own budget (never past the context's deadline).
// A mount whose query has not returned by then is remembered as stuck and skipped by every
// later caller until that query does return, so repeated cycles never pile up blocked threads:
// at most one thread is ever blocked per stuck mount. Two collections asking for the same mount
// at once share one query.
//
// The memory is process-wide (both agent modules collect at once) and guarded by one mutex;
// mounts are keyed by path. Workers are reused; at most two idle ones are kept. The guard's
// state is never freed, so workers still blocked at exit touch nothing that is destroyed.
//
// The hand-off costs a few futex calls per mount, ten to thirty times the statvfs itself, so
// mounts of local filesystem types, which always answer, skip it (directStatfsMounts).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hostmetrics/procfs_internal.h"
#include "hostmetrics/view_set.h"

namespace movra::hostmetrics {

using StatfsFunc = std::function<Result<FsStat>(const std::string& path)>;

// Runs statfs(path) under the guard. Errors: the context's, "statfs \"<path>\": no answer
// within <budget>" when the budget ran out, or "statfs \"<path>\": an earlier query has not
// returned" for a mount remembered as stuck. statfs is copied; the copy lives until its call
// returns, so it must not refer to anything shorter-lived than that.
Result<FsStat> guardedStatfs(const Context& ctx, const std::string& path,
                             std::chrono::nanoseconds budget, const StatfsFunc& statfs);

// Whether statfs on a filesystem of this mountinfo type always returns: local disk, memory and
// kernel filesystems, matched exactly (the kernel writes them lower-case). A dead network or
// FUSE filesystem may never return, nor may autofs (it mounts on access), so those and every
// type not listed here go through the guard.
bool statfsAlwaysReturns(std::string_view fstype);

// A set of mount points, made afresh for every mount listing: their text in one buffer, looked
// up by hash, so a listing of many mounts costs three allocations rather than two each.
class MountSet {
 public:
  MountSet() = default;
  explicit MountSet(const std::vector<std::string_view>& mounts);
  // Moved only: the set views text_, whose buffer a move keeps.
  MountSet(MountSet&&) = default;
  MountSet& operator=(MountSet&&) = default;
  bool contains(std::string_view mount) const { return set_.contains(mount); }
  bool empty() const { return set_.size() == 0; }
  // The mount points in byte order, each once.
  std::vector<std::string> list() const;

 private:
  std::vector<char> text_;
  ViewSet set_{0};
};

// The mount points of a mount table that may be queried on the calling thread: those whose
// every listing has a type for which statfsAlwaysReturns, and which lie under no mount point of
// another type (the path walk to them would cross that filesystem). Others, and mount points
// missing from the table, keep the guard.
MountSet directStatfsMounts(const std::vector<Partition>& parts);

// For tests: whether path is remembered as stuck, and the number of worker threads alive.
bool mountStuck(const std::string& path);
size_t usageGuardThreads();

}  // namespace movra::hostmetrics
