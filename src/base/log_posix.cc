/*
 * Writes a whole buffer to a descriptor, looping because write(2) may accept only part of it or be
 * interrupted.
 */
#include <unistd.h>

#include <cerrno>

#include "base/log_internal.h"

namespace movra::loginternal {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace movra::loginternal
