// The default log sink's writer, reachable by tests.
#pragma once

#include <string_view>

namespace movra::loginternal {

// Writes all of data to fd, retrying on EINTR and on partial writes. False on any other error.
bool writeAll(int fd, std::string_view data);

}  // namespace movra::loginternal
