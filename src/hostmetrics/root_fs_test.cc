#include "hostmetrics/root_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "testing/temp_dir.h"

namespace movra::hostmetrics {
namespace {

// A host root made at test time, beside a file of the same name outside it that nothing may
// reach:
//   <dir>/host.txt                  "outside"
//   <dir>/root/host.txt             "inside"
//   <dir>/root/etc/static/os-release
//   <dir>/root/etc/os-release       -> /etc/static/os-release  (absolute, as on NixOS)
//   <dir>/root/etc/up               -> ../../../../host.txt    (climbs past the root)
//   <dir>/root/etc/abs-up           -> /../../host.txt
//   <dir>/root/etc/static-dir       -> /etc/static             (a directory, absolute)
//   <dir>/root/self                 -> /                       (a mount point linked to /)
//   <dir>/root/loop-a <-> loop-b, <dir>/root/long -> long-1 -> ... -> long-41 -> host.txt
class HostRoot : public ::testing::Test {
 public:
  void SetUp() override {
    dir_.write("host.txt", "outside");
    dir_.write("root/host.txt", "inside");
    dir_.write("root/etc/static/os-release", "ID=nixos\n");
    link("/etc/static/os-release", "etc/os-release");
    link("../../../../host.txt", "etc/up");
    link("/../../host.txt", "etc/abs-up");
    link("/etc/static", "etc/static-dir");
    link("/", "self");
    link("loop-b", "loop-a");
    link("/loop-a", "loop-b");
    link("long-1", "long");
    for (int i = 1; i <= kMaxLinkHops + 1; ++i) {
      link(i == kMaxLinkHops + 1 ? "/host.txt" : "long-" + std::to_string(i + 1),
           "long-" + std::to_string(i));
    }
    root_ = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override {
    if (root_ >= 0) ::close(root_);
  }

  std::string root() const { return dir_.path() + "/root"; }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (root() + "/" + at).c_str()), 0) << at;
  }

  // The file's contents, or the error's name; closes fd.
  static std::string readOrErrno(int fd) {
    if (fd < 0) return std::string("errno ") + ::strerrorname_np(-fd);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  testing::TempDir dir_;
  int root_ = -1;
};

using Resolver = int (*)(int, std::string_view, int);

void expectResolvesAsTheHost(int root, Resolver resolve) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/os-release", "ID=nixos\n"},
      {"etc/os-release", "ID=nixos\n"},
      {"/etc/static-dir/os-release", "ID=nixos\n"},
      {"/etc/static-dir/../static/./os-release", "ID=nixos\n"},  // ".." of the link's target
      {"/self/self/etc/os-release", "ID=nixos\n"},
      {"/../../host.txt", "inside"},
      {"/etc/up", "inside"},
      {"/etc/abs-up", "inside"},
      {"/long", "errno ELOOP"},
      {"/long-2", "inside"},  // exactly kMaxLinkHops links
      {"/loop-a", "errno ELOOP"},
      {"/etc/missing", "errno ENOENT"},
      {"/host.txt/x", "errno ENOTDIR"},
      {"", "errno ENOENT"},  // as open(2) has it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostRoot::readOrErrno(resolve(root, c.path, O_RDONLY)), c.want) << c.path;
  }
  // O_NOFOLLOW leaves the last link itself, to be read with readlinkat.
  int fd = resolve(root, "/self/etc/os-release", O_PATH | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, ::readlinkat(fd, "", buf, sizeof buf)), "/etc/static/os-release");
  ::close(fd);
  // The path ends in a directory: the root itself, or one reached through a link and "..".
  for (auto [d, child] : {std::pair<const char*, const char*>{"/", "host.txt"},
                          {"/self/..", "host.txt"},
                          {"/etc/static-dir/..", "os-release"}}) {
    int dirFd = resolve(root, d, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0) << d;
    struct stat st {};
    EXPECT_EQ(::fstatat(dirFd, child, &st, AT_SYMLINK_NOFOLLOW), 0) << d;
    ::close(dirFd);
  }
  EXPECT_EQ(resolve(root, std::string_view("/etc\0/x", 7), O_RDONLY), -EINVAL);
}

TEST_F(HostRoot, TheWalkResolvesLinksAndDotDotInsideTheRoot) {
  expectResolvesAsTheHost(root_, walkOpenInRoot);
}

TEST_F(HostRoot, Openat2ResolvesLinksAndDotDotInsideTheRoot) {
  int probe = kernelOpenInRoot(root_, "/host.txt", O_RDONLY);
  if (probe == -ENOSYS || probe == -EPERM) GTEST_SKIP() << "no openat2 here: the walk stands in";
  if (probe >= 0) ::close(probe);
  expectResolvesAsTheHost(root_, kernelOpenInRoot);
}

// In a child whose seccomp filter answers openat2 with err, as a container runtime's may:
// openInRoot must still resolve under the root. 0 when it did, 3 when no filter can be set.
int openWithOpenat2Refused(const std::string& root, int err) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(3);
    }
    if (int probe = kernelOpenInRoot(AT_FDCWD, "/", O_PATH); probe != -err) ::_exit(4);
    Result<FileDescriptor> fd = openInRoot(root, "/etc/os-release", O_RDONLY);
    ::_exit(fd.ok() && HostRoot::readOrErrno(fd->release()) == "ID=nixos\n" ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(HostRoot, OpenInRootWalksWhereOpenat2IsRefused) {
  for (int err : {EPERM, ENOSYS}) {
    int got = openWithOpenat2Refused(root(), err);
    if (got == 3) GTEST_SKIP() << "no seccomp filter can be set here";
    EXPECT_EQ(got, 0) << ::strerrorname_np(err);
  }
}

TEST_F(HostRoot, OpenInRootNamesTheFullPathAndLeavesTheOwnRootAlone) {
  Result<FileDescriptor> fd = openInRoot(root() + "/", "/etc/os-release", O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(readOrErrno(fd->release()), "ID=nixos\n");
  Result<FileDescriptor> missing = openInRoot(root(), "/etc/none", O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + root() + "/etc/none: No such file or directory");
  // The agent's own root is a plain open: an absolute link goes where it says.
  Result<FileDescriptor> ownAbs =
      openInRoot("", root() + "/self/" + dir_.path() + "/host.txt", O_RDONLY);
  ASSERT_TRUE(ownAbs.ok()) << ownAbs.error().text();
  EXPECT_EQ(readOrErrno(ownAbs->release()), "outside");
}

}  // namespace
}  // namespace movra::hostmetrics
