// Starting an httplib server's accept loop for a test server, with a bound on the wait.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace movra::testing {

// Runs server's accept loop (the server is bound already) on a thread of its own and returns
// it once the loop runs: stop() is a no-op before that. A loop found already ended without
// serving (the bound socket is unusable) is joined and thrown as an error naming `where`. One that
// has not started within a minute aborts the binary with that message: the thread cannot be stopped
// then, and waiting on would hold CTest until its own limit.
std::thread startAcceptLoop(httplib::Server& server, const std::string& where);

}  // namespace movra::testing
