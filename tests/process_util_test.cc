#include "tests/process_util.h"

#include <gtest/gtest-spi.h>

namespace movra::processtest {
namespace {

// A child that hangs is given up on at the bound: the test fails with its own message, the
// child is killed, and the run goes on instead of waiting for CTest's limit.
TEST(ProcessWait, HungChildIsGivenUpOnAfterTheBound) {
  Process p("/bin/sleep", {"600"}, {});
  ASSERT_TRUE(p.started());
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = p.wait(1s), "still running after 1 s; killed");
  EXPECT_EQ(status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(p.waitExit(0s), -1);  // reaped: the wait is over
}

}  // namespace
}  // namespace movra::processtest
