// The file reads of the cgroup statistics source: /proc/<pid>/cgroup, the container's counter
// files and the host's /proc/stat and /proc/meminfo, all under one root.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "dockeragent/cgroup_stats.h"
#include "hostmetrics/paths.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {

namespace {

// Counter files are a few kB at most; memory.stat is the largest.
constexpr size_t kMaxCgroupFileBytes = 64 << 10;
// A search of the host's hierarchy for the agent's own namespace root visits no more folders
// than this (a host with thousands of containers has a few thousand), and is tried again no
// sooner than kNamespaceRetry after it failed.
constexpr size_t kMaxSearchedFolders = 100000;
constexpr size_t kMaxSearchDepth = 16;
constexpr std::chrono::seconds kNamespaceRetry{60};

// absolute: the host's own name of the file, opened under the root as the host would.
std::optional<std::string> readOptional(const hostmetrics::Paths& paths,
                                        const std::string& absolute) {
  Result<std::string> text = hostmetrics::readInRoot(paths, absolute, kMaxCgroupFileBytes);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

struct hostFiles {
  std::mutex mu;
  std::chrono::steady_clock::time_point readAt;
  // The figures of the latest reading, worked out once for every container that shares it.
  std::shared_ptr<const cgroupHostFigures> figures;

  std::shared_ptr<const cgroupHostFigures> get(const hostmetrics::Paths& paths,
                                               int64_t clockTicks) {
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (!figures || now - readAt >= kHostFilesReuse) {
      std::optional<std::string> procStat =
          readOptional(paths, hostmetrics::Paths::inRootProc("stat"));
      std::optional<std::string> meminfo =
          readOptional(paths, hostmetrics::Paths::inRootProc("meminfo"));
      figures = std::make_shared<const cgroupHostFigures>(
          hostFiguresFromFiles(procStat, meminfo, clockTicks));
      readAt = now;
    }
    return figures;
  }
};

// The folder below base whose inode is (dev, ino), as a path from base ("/" for base itself);
// none when the walk does not meet it.
std::optional<std::string> findFolder(const Context& ctx, const std::string& base, dev_t dev,
                                      ino_t ino) {
  std::deque<std::pair<std::string, size_t>> queue{{"", 0}};
  size_t visited = 0;
  while (!queue.empty() && visited < kMaxSearchedFolders && !ctx.done()) {
    auto [rel, depth] = std::move(queue.front());
    queue.pop_front();
    ++visited;
    std::string dirPath = base + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) continue;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          continue;
        }
      } else if (e->d_type != DT_DIR) {
        continue;
      }
      std::string child = rel + "/" + std::string(name);
      if (e->d_ino == ino) {
        struct stat st {};
        if (::stat((base + child).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
          ::closedir(dir);
          return child;
        }
      }
      if (depth + 1 < kMaxSearchDepth) queue.emplace_back(std::move(child), depth + 1);
    }
    ::closedir(dir);
  }
  return std::nullopt;
}

// Where the agent's own cgroup namespace is rooted in the host's hierarchy: "" for the host's
// own namespace (the kernel then writes host paths), found once and kept.
struct namespaceRoot {
  std::mutex mu;
  bool known = false;
  std::string root;
  std::optional<std::chrono::steady_clock::time_point> failedAt;

  Result<std::string> get(const Context& ctx, const std::string& hostMount,
                          const std::string& ownMount) {
    std::lock_guard<std::mutex> lock(mu);
    if (known) return root;
    auto now = std::chrono::steady_clock::now();
    if (failedAt && now - *failedAt < kNamespaceRetry) return errCgroupNamespaceHidden();
    struct stat host {
    }, own{};
    if (::stat(hostMount.c_str(), &host) != 0 || ::stat(ownMount.c_str(), &own) != 0 ||
        host.st_dev != own.st_dev) {
      failedAt = now;
      return errCgroupNamespaceHidden();
    }
    if (host.st_ino == own.st_ino) {
      known = true;  // one mount, or both at the same root: paths need no translation
      root.clear();
      return root;
    }
    std::optional<std::string> found = findFolder(ctx, hostMount, own.st_dev, own.st_ino);
    if (!found) {
      if (!ctx.done()) failedAt = now;
      return errCgroupNamespaceHidden();
    }
    known = true;
    root = std::move(*found);
    return root;
  }
};

// Where each container's counters are, as found from its process's /proc/<pid>/cgroup (the
// costliest file of a container's read: the kernel writes it out for every hierarchy under one
// lock of its own), kept while the inspection names the same process: an engine puts a
// container's cgroup in place before its process starts and does not move it. The caller forgets
// an entry whose files fail, so that a folder gone away is looked for afresh.
//
// The entries sit in one buffer, not in blocks of their own: they outlive the pass, and small
// blocks left among a pass's freed ones would keep the allocator from giving those pages back.
class locationCache {
 public:
  using clock = std::chrono::steady_clock;

  std::optional<cgroupLocation> find(std::string_view id, int64_t pid, clock::time_point now) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lowerBound(id);
    if (it == entries_.end() || idOf(*it) != id || it->pid != pid) return std::nullopt;
    if (now - it->used > longestGap_) longestGap_ = now - it->used;
    it->used = now;
    return decode(std::string_view(buffer_).substr(it->at + kIDSize, it->size - kIDSize));
  }

  void put(std::string_view id, int64_t pid, const cgroupLocation& loc, clock::time_point now) {
    if (id.size() != kIDSize) return;
    std::lock_guard<std::mutex> lock(mu_);
    sweep(now);
    auto it = lowerBound(id);
    if (it != entries_.end() && idOf(*it) == id) {
      dead_ += it->size;
      it = entries_.erase(it);
    }
    const size_t at = buffer_.size();
    buffer_.append(id);
    encode(loc, buffer_);
    entries_.insert(it, entry{at, buffer_.size() - at, pid, now});
  }

  void forget(std::string_view id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = lowerBound(id);
    if (it == entries_.end() || idOf(*it) != id) return;
    dead_ += it->size;
    entries_.erase(it);
  }

 private:
  struct entry {
    size_t at;    // the container ID, then its folders, in buffer_
    size_t size;  // of both
    int64_t pid;
    clock::time_point used;
  };
  static constexpr size_t kIDSize = 64;  // locateContainerCgroup takes no other
  // Entries of containers no longer read go when a new one comes: those unused for longer than
  // twice the longest gap between two reads of one container (a pass's interval), or this.
  static constexpr clock::duration kMinStale = std::chrono::seconds(10);

  std::string_view idOf(const entry& e) const {
    return std::string_view(buffer_).substr(e.at, kIDSize);
  }
  std::vector<entry>::iterator lowerBound(std::string_view id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [&](const entry& e, std::string_view v) { return idOf(e) < v; });
  }

  // "1" for cgroup v2 or "0", then each folder ended by a NUL, which no cgroup path holds.
  static void encode(const cgroupLocation& loc, std::string& out) {
    out += loc.v2 ? '1' : '0';
    for (const std::string* folder : {&loc.cpu, &loc.memory, &loc.blkio}) {
      out.append(*folder).push_back('\0');
    }
    for (const std::string& folder : loc.limitFolders) out.append(folder).push_back('\0');
  }
  static cgroupLocation decode(std::string_view text) {
    cgroupLocation loc;
    loc.v2 = text.front() == '1';
    text.remove_prefix(1);
    for (size_t n = 0; !text.empty(); ++n) {
      const size_t end = text.find('\0');
      std::string folder(text.substr(0, end));
      text.remove_prefix(end + 1);
      if (n == 0) {
        loc.cpu = std::move(folder);
      } else if (n == 1) {
        loc.memory = std::move(folder);
      } else if (n == 2) {
        loc.blkio = std::move(folder);
      } else {
        loc.limitFolders.push_back(std::move(folder));
      }
    }
    return loc;
  }

  void sweep(clock::time_point now) {
    const clock::duration stale = std::max(2 * longestGap_, kMinStale);
    std::erase_if(entries_, [&](const entry& e) {
      if (now - e.used <= stale) return false;
      dead_ += e.size;
      return true;
    });
    if (dead_ <= buffer_.size() / 2) return;
    std::string packed;
    packed.reserve(buffer_.size() - dead_);
    for (entry& e : entries_) {
      const size_t at = packed.size();
      packed.append(buffer_, e.at, e.size);
      e.at = at;
    }
    buffer_ = std::move(packed);
    dead_ = 0;
  }

  std::mutex mu_;
  std::vector<entry> entries_;  // by container ID
  std::string buffer_;
  size_t dead_ = 0;  // bytes of buffer_ no entry holds
  clock::duration longestGap_{};
};

// The cgroup mounts, each opened once and held for the reader's life (a few descriptors): a
// counter file is opened below its mount, so that the kernel walks only the container's own
// folders (each step through the cgroup file system costs it a locked lookup), not /sys,
// /sys/fs and the mount as well. A v1 folder's first name is its hierarchy's mount; on cgroup
// v2 the folders are below the unified mount itself.
class cgroupMounts {
 public:
  struct mount {
    std::string absolute;  // "/sys/fs/cgroup/memory", as the host names it
    hostmetrics::FileDescriptor dir;
  };

  // The mount named name ("" for /sys/fs/cgroup itself); null when it cannot be opened, and
  // its files are then opened by their whole names.
  const mount* get(const hostmetrics::Paths& paths, std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [n, m] : held_) {
      if (n == name) return m.dir.get() >= 0 ? &m : nullptr;
    }
    if (held_.size() >= kMaxMounts) return nullptr;
    mount m;
    m.absolute = "/sys/fs/cgroup";
    if (!name.empty()) m.absolute.append("/").append(name);
    Result<hostmetrics::FileDescriptor> dir =
        hostmetrics::openInRoot(paths.root, m.absolute, O_PATH | O_DIRECTORY);
    if (dir.ok()) m.dir = std::move(*dir);
    // A deque keeps the entries where they are: callers hold them without the lock.
    const mount& kept = held_.emplace_back(std::string(name), std::move(m)).second;
    return kept.dir.get() >= 0 ? &kept : nullptr;
  }

 private:
  static constexpr size_t kMaxMounts = 32;  // v1 has a dozen controllers
  std::mutex mu_;
  std::deque<std::pair<std::string, mount>> held_;
};

struct readerState {
  hostmetrics::Paths paths;
  std::string ownCgroupMount;
  long clockTicks = 100;
  hostFiles host;
  namespaceRoot ns;
  locationCache locations;
  cgroupMounts mounts;
};

// The unified line's path in the host's hierarchy. Where the namespace root cannot be placed
// (no cgroup v2 mount of the agent's own, another file system), a path the kernel wrote
// without ".." is taken as it stands.
Result<std::string> unifiedHostPath(const Context& ctx, readerState& st, const std::string& path) {
  Result<std::string> root = st.ns.get(ctx, st.paths.path("/sys/fs/cgroup"), st.ownCgroupMount);
  if (root.ok()) return hostCgroupPath(*root, path);
  Result<std::string> direct = hostCgroupPath("", path);
  if (direct.ok()) return direct;
  return Error::wrap(fmt::format("cgroup path {}", quote(clipText(path))), root.error());
}

// The container's folders from /proc/<pid>/cgroup.
Result<cgroupLocation> locateFromProc(const Context& ctx, readerState& st, int64_t pid,
                                      const std::string& id) {
  Result<std::string> procCgroup = hostmetrics::readInRoot(
      st.paths, hostmetrics::Paths::inRootProc(fmt::format("{}/cgroup", pid)), kMaxCgroupFileBytes);
  if (!procCgroup.ok()) return procCgroup.error();
  Result<std::vector<cgroupEntry>> entries = parseProcCgroup(*procCgroup);
  if (!entries.ok()) return Error::wrap(fmt::format("/proc/{}/cgroup", pid), entries.error());
  for (cgroupEntry& e : *entries) {
    if (e.hierarchy != "0" || !e.controllers.empty()) continue;
    Result<std::string> host = unifiedHostPath(ctx, st, e.path);
    if (!host.ok()) return host.error();
    e.path = std::move(*host);
  }
  return locateContainerCgroup(*entries, id);
}

// The counters in the container's folders.
Result<Stats> readCounters(const Context& ctx, readerState& st, const cgroupLocation& loc) {
  const hostmetrics::Paths& paths = st.paths;
  std::string path;  // one name after another, in one block
  auto file = [&](const std::string& folder, std::string_view name) -> std::optional<std::string> {
    std::string_view mountName;
    std::string_view below = folder;
    if (!loc.v2) {
      const size_t slash = below.find('/');
      mountName = below.substr(0, slash);
      below.remove_prefix(slash == std::string_view::npos ? below.size() : slash);
    }
    if (const cgroupMounts::mount* m = st.mounts.get(paths, mountName)) {
      path.assign(below).append("/").append(name);
      Result<std::string> text =
          hostmetrics::readBelow(m->dir, paths, m->absolute, path, kMaxCgroupFileBytes);
      if (text.ok()) return std::move(*text);
      // Asked again by the whole name, which words the error as ever.
    }
    path.assign("/sys/fs/cgroup/").append(folder).append("/").append(name);
    return readOptional(paths, path);
  };
  cgroupFiles f;
  f.v2 = loc.v2;
  if (!f.v2) {
    // The per-CPU counters add up to cpuacct.usage: that file is read only without them.
    f.cpuacctUsagePercpu = file(loc.cpu, "cpuacct.usage_percpu");
    if (!f.cpuacctUsagePercpu) f.cpuacctUsage = file(loc.cpu, "cpuacct.usage");
    f.memoryUsage = file(loc.memory, "memory.usage_in_bytes");
    f.memoryLimit = file(loc.memory, "memory.limit_in_bytes");
    if (!loc.blkio.empty()) {
      f.blkioServiceBytes = file(loc.blkio, "blkio.throttle.io_service_bytes_recursive");
    }
  } else {
    f.cpuStat = file(loc.cpu, "cpu.stat");
    f.memoryCurrent = file(loc.memory, "memory.current");
    f.memoryMax = file(loc.memory, "memory.max");
    f.ioStat = file(loc.blkio, "io.stat");
    for (const std::string& leaf : loc.limitFolders) {
      if (leaf == loc.memory) continue;
      if (std::optional<std::string> max = file(leaf, "memory.max")) {
        f.leafMemoryMax.push_back(std::move(*max));
      }
    }
  }
  f.memoryStat = file(loc.memory, "memory.stat");
  if (Error e = ctx.err(); !e.ok()) return e;
  std::shared_ptr<const cgroupHostFigures> host = st.host.get(paths, st.clockTicks);
  Time read = Time::nowUTC();
  Result<Stats> stats = statsFromCgroupFiles(f, *host);
  if (!stats.ok()) return stats.error();
  stats->read = read;
  return stats;
}

Result<Stats> readCgroupStats(const Context& ctx, readerState& st, int64_t pid,
                              const std::string& id) {
  if (pid <= 0) return Error::New("no process ID");
  if (Error e = ctx.err(); !e.ok()) return e;
  if (std::optional<cgroupLocation> known =
          st.locations.find(id, pid, locationCache::clock::now())) {
    Result<Stats> stats = readCounters(ctx, st, *known);
    if (stats.ok()) return stats;
    // Looked for afresh, as if never found: the error is the one that search gives.
    st.locations.forget(id);
    if (Error e = ctx.err(); !e.ok()) return e;
  }
  Result<cgroupLocation> loc = locateFromProc(ctx, st, pid, id);
  if (!loc.ok()) return loc.error();
  Result<Stats> stats = readCounters(ctx, st, *loc);
  if (stats.ok()) st.locations.put(id, pid, *loc, locationCache::clock::now());
  return stats;
}

}  // namespace

kernelStatsFunc cgroupStatsReader(std::string root, std::string ownCgroupMount) {
  auto st = std::make_shared<readerState>();
  long hz = ::sysconf(_SC_CLK_TCK);
  st->paths = hostmetrics::Paths{std::move(root)};
  st->ownCgroupMount = std::move(ownCgroupMount);
  st->clockTicks = hz > 0 ? hz : 100;
  return [st](const Context& ctx, int64_t pid, const std::string& id) {
    return readCgroupStats(ctx, *st, pid, id);
  };
}

}  // namespace movra::dockeragent
