/*
 * Creates, binds and listens in one short-circuiting chain, reporting failure through gtest
 * expectations that let the function continue to its cleanup.
 */
#include "testing/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace movra::testing {

int listenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for the NUL: Linux's 108-byte sun_path takes 107 characters.
  EXPECT_LT(path.size(), sizeof addr.sun_path) << path;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(fd, 8) == 0;
  EXPECT_TRUE(ok) << "cannot listen on " << path;
  if (!ok && fd >= 0) {
    ::close(fd);
    return -1;
  }
  // If socket() itself failed, fd is already -1 here.
  return fd;
}

}  // namespace movra::testing
