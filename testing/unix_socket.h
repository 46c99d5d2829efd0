// A listening Unix stream socket for tests that play an engine at the socket level (one that
// resets or never answers), where the fake HTTP server cannot misbehave the way they need.
#pragma once

#include <string>

namespace movra::testing {

// A socket bound to path and listening (backlog 8); -1, with a test failure, when it cannot be
// made. The caller closes it.
int listenUnix(const std::string& path);

}  // namespace movra::testing
