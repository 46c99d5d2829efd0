#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/process_guard.h"

namespace movra::launcher {
namespace {

// In a child, so the test process itself stays debuggable.
TEST(MakeNonDumpable, ClearsTheDumpableFlag) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) _exit(2);
    if (!makeNonDumpable().ok()) _exit(3);
    _exit(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: dumpable before, 3: the call failed, 4: still dumpable";
}

}  // namespace
}  // namespace movra::launcher
