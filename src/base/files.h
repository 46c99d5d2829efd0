// Reading small files named by configuration or found under a host root, without ever
// blocking: a FIFO or device put where a file is expected is refused at once instead of
// stalling the reader (and, with it, the agent's stop on a signal). And the one whole write to
// a descriptor that the log and the printed reports go through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace movra {

// The whole of a regular file of at most maxBytes. Opened non-blocking; anything but a regular
// file (FIFO, socket, device, directory) is an error "read <path>: not a regular file".
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);

// True when path opens (without blocking) as something other than a regular file: for readers
// that open the file themselves afterwards and report their own errors.
bool isOtherThanRegularFile(const std::string& path);

// Writes all of data to fd, retrying on EINTR and on partial writes. False on any other error.
bool writeAll(int fd, std::string_view data);

}  // namespace movra
