// Opening a host's files under the directory where its root file system is mounted, as that
// host would open them.
//
// A host's absolute symlinks (/etc/os-release -> /etc/static/os-release, a mount point linked
// to /) and its ".." name places on the host, not in the agent's own file system. So every file
// under a host root is opened with the root as the boundary: an absolute link starts again at
// the root, ".." stops there, and nothing outside the root is ever reached. The kernel does this
// with openat2(RESOLVE_IN_ROOT); where it lacks that call (ENOSYS) or a seccomp filter forbids
// it (EPERM), a walk of one component at a time does the same.
//
// Safe to call from any thread; nothing is kept between calls but whether the kernel has
// openat2 at all.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace movra::hostmetrics {

// Owns one file descriptor, closed on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens path (absolute as the host names it, "/etc/os-release") under root with open(2)'s
// flags (O_CLOEXEC is added). A root of "/" or "" is the agent's own: a plain open(2) of path,
// exactly as without a host root. Errors: "open <root><path>: <reason>".
Result<FileDescriptor> openInRoot(std::string_view root, std::string_view path, int flags);

// openat(2) of path as it stands (relative to dirFd, or absolute), O_CLOEXEC added: a new
// descriptor, or -errno (-EINVAL for a path holding a NUL byte).
int openNamed(int dirFd, std::string_view path, int flags);

// path resolved with the folder rootFd as its root, as openInRoot resolves under a host root
// (openat2, or the walk where the kernel lacks it or a filter refuses it): a new descriptor,
// or -errno.
int openUnder(int rootFd, std::string_view path, int flags);

// The two resolvers behind openInRoot, for tests: each opens path under the directory rootFd
// (an O_PATH descriptor is enough) and returns a new descriptor, or -errno. kernelOpenInRoot
// is openat2 with RESOLVE_IN_ROOT (-ENOSYS or -EPERM where it is not to be had);
// walkOpenInRoot resolves one component at a time with O_PATH|O_NOFOLLOW, following at most
// kMaxLinkHops links (then -ELOOP). A path holding a NUL byte is -EINVAL in both, an empty one
// -ENOENT.
inline constexpr int kMaxLinkHops = 40;
int kernelOpenInRoot(int rootFd, std::string_view path, int flags);
int walkOpenInRoot(int rootFd, std::string_view path, int flags);

}  // namespace movra::hostmetrics
