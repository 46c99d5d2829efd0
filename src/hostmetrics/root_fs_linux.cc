#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hostmetrics/root_fs.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
// Linux 5.6's uapi, for headers older than the kernel they run on.
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#define RESOLVE_IN_ROOT 0x10
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // one number on every architecture since 5.1's syscall table merge
#endif

namespace movra::hostmetrics {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Set once openat2 is found missing: the kernel will not grow it while the agent runs.
std::atomic<bool> noOpenat2{false};

// The root without trailing slashes; empty for the agent's own root.
std::string_view boundary(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Pushes the components of path onto pending so that the first is on top; "" and "." are no
// components.
void pushComponents(std::vector<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
}

int openAt(int dirFd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// The target of the symlink that fd (O_PATH|O_NOFOLLOW) refers to, or -errno in err.
std::string linkTarget(int fd, int& err) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) {
      err = -errno;
      return {};
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      err = 0;
      return buf;
    }
    if (buf.size() >= 64 * 1024) {  // PATH_MAX is 4096: nothing this long resolves
      err = -ENAMETOOLONG;
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int kernelOpenInRoot(int rootFd, std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) return -EINVAL;
  const std::string p(path);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, rootFd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced a ".." of the walk; the kernel asks for another try.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return -errno;
  }
}

int walkOpenInRoot(int rootFd, std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) return -EINVAL;
  if (path.empty()) return -ENOENT;
  const bool followLast = (flags & O_NOFOLLOW) == 0;
  std::vector<std::string> pending;
  pushComponents(pending, path);
  // The directories entered below the root, in order: ".." leaves the last one, and never the
  // root itself.
  std::vector<FileDescriptor> dirs;
  int hops = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (!dirs.empty()) dirs.pop_back();
      continue;
    }
    const int at = dirs.empty() ? rootFd : dirs.back().get();
    int fd = openAt(at, name.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0) return fd;
    FileDescriptor node(fd);
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return -errno;
    const bool last = pending.empty();
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++hops > kMaxLinkHops) return -ELOOP;
      int err = 0;
      std::string target = linkTarget(node.get(), err);
      if (err != 0) return err;
      if (target.empty()) return -ENOENT;
      if (target.front() == '/') dirs.clear();  // an absolute link starts again at the root
      pushComponents(pending, target);
      continue;
    }
    // The object itself, opened by its name in the directory just checked; O_NOFOLLOW because
    // a link swapped in meanwhile would lead wherever it points.
    if (last) return openAt(at, name.c_str(), flags | O_NOFOLLOW);
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    dirs.push_back(std::move(node));
  }
  // The path ends in a directory reached through "..", a link, or nothing at all (the root).
  return openAt(dirs.empty() ? rootFd : dirs.back().get(), ".", flags);
}

int openNamed(int dirFd, std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) return -EINVAL;
  // The name ended by a NUL, on the stack where it fits (the counter files of every pass).
  char name[512];
  std::string longName;
  const char* cname = name;
  if (path.size() < sizeof name) {
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
  } else {
    longName.assign(path);
    cname = longName.c_str();
  }
  return openAt(dirFd, cname, flags);
}

int openUnder(int rootFd, std::string_view path, int flags) {
  int fd = -ENOSYS;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    fd = kernelOpenInRoot(rootFd, path, flags);
    if (fd == -ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  // EPERM is what a seccomp filter answers for a call it does not know; the walk then gives
  // the real answer (EPERM again, should that be it).
  if (fd == -ENOSYS || fd == -EPERM) fd = walkOpenInRoot(rootFd, path, flags);
  return fd;
}

Result<FileDescriptor> openInRoot(std::string_view root, std::string_view path, int flags) {
  const std::string_view r = boundary(root);
  auto failed = [&](int err) { return osError("open " + std::string(r) + std::string(path), err); };
  if (r.empty()) {
    int fd = openNamed(AT_FDCWD, path, flags);
    if (fd < 0) return failed(-fd);
    return FileDescriptor(fd);
  }
  int rootFd = openAt(AT_FDCWD, std::string(r).c_str(), O_PATH | O_DIRECTORY);
  if (rootFd < 0) return failed(-rootFd);
  FileDescriptor rootDir(rootFd);
  int fd = openUnder(rootDir.get(), path, flags);
  if (fd < 0) return failed(-fd);
  return FileDescriptor(fd);
}

}  // namespace movra::hostmetrics
