#include "testing/accept_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "testing/eventually.h"

namespace movra::testing {

std::thread startAcceptLoop(httplib::Server& server, const std::string& where) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  // A loop that fails returns at once, and is_running() stays false for good.
  bool settled = eventually([&] { return server.is_running() || *ended; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(1));
  if (!settled) {
    std::fprintf(stderr, "%s: the accept loop did not start within 60 s\n", where.c_str());
    std::abort();
  }
  if (*ended && !server.is_running()) {
    loop.join();
    throw std::runtime_error(where + ": the accept loop ended without serving");
  }
  return loop;
}

}  // namespace movra::testing
