#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "hostmetrics/source_linux.h"
#include "hostmetrics/usage_guard_internal.h"

namespace movra::hostmetrics {
namespace {

using namespace std::chrono_literals;

// A statfs that blocks until released, counting its calls. Shared so that a call still blocked
// when the test ends touches nothing freed.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  static StatfsFunc func(std::shared_ptr<Blocker> b) {
    return [b](const std::string&) -> Result<FsStat> {
      ++b->calls;
      std::unique_lock<std::mutex> lock(b->mu);
      b->cv.wait(lock, [&] { return b->released; });
      return FsStat{10, 5, 5, 1};
    };
  }
};

// Waits (without a time limit: no timing assumptions) until the guard forgets the mount.
void waitUntilUnstuck(const std::string& path) {
  while (mountStuck(path)) Context::background().waitFor(1ms);
}

TEST(UsageGuard, StuckMountIsSkippedUntilItsCallReturns) {
  auto b = std::make_shared<Blocker>();
  const std::string path = "/guard-test/stuck";
  auto ctx = Context::background();

  auto first = guardedStatfs(ctx, path, 50ms, Blocker::func(b));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "statfs \"/guard-test/stuck\": no answer within 50ms");
  EXPECT_TRUE(mountStuck(path));

  size_t threads = usageGuardThreads();
  for (int cycle = 0; cycle < 5; ++cycle) {
    auto again = guardedStatfs(ctx, path, 50ms, Blocker::func(b));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(),
              "statfs \"/guard-test/stuck\": an earlier query has not returned");
  }
  EXPECT_EQ(b->calls.load(), 1);  // no pile-up of blocked calls
  EXPECT_EQ(usageGuardThreads(), threads);

  // Other mounts still work meanwhile.
  auto other = guardedStatfs(ctx, "/guard-test/fine", 2s, [](const std::string&) {
    return Result<FsStat>(FsStat{4, 1, 1, 2});
  });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Blocks, 4u);

  b->release();
  waitUntilUnstuck(path);
  auto after = guardedStatfs(ctx, path, 2s, Blocker::func(b));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(b->calls.load(), 2);
}

TEST(UsageGuard, BudgetEndsAtTheContextDeadlineAndCancellation) {
  auto b = std::make_shared<Blocker>();
  auto ctx = Context::background().withTimeout(30ms);
  auto r = guardedStatfs(ctx, "/guard-test/deadline", 1h, Blocker::func(b));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), DeadlineExceeded())) << r.error().text();

  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  bool called = false;
  auto c = guardedStatfs(cancelled, "/guard-test/cancelled", 1h, [&](const std::string&) {
    called = true;
    return Result<FsStat>(FsStat{});
  });
  EXPECT_TRUE(isError(c.error(), Canceled()));
  EXPECT_FALSE(called);
  b->release();
  waitUntilUnstuck("/guard-test/deadline");
}

TEST(UsageGuard, ErrorsOfTheCallPassThrough) {
  auto r = guardedStatfs(Context::background(), "/guard-test/err", 2s, [](const std::string& p) {
    return Result<FsStat>(Error::New("statfs " + p + ": permission denied"));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "statfs /guard-test/err: permission denied");
  EXPECT_FALSE(mountStuck("/guard-test/err"));
}

// Through the Linux source: a stuck mount drops out of diskUsage, other mounts answer.
TEST(UsageGuard, LinuxDiskUsage) {
  auto b = std::make_shared<Blocker>();
  LinuxOptions o;
  o.usageBudget = 20ms;
  auto blocking = Blocker::func(b);
  o.statfs = [blocking](const std::string& p) -> Result<FsStat> {
    if (p == "/guard-test/nfs") return blocking(p);
    return FsStat{100, 25, 20, 4096};
  };
  Source s = linuxSource(o);
  auto ctx = Context::background();
  EXPECT_FALSE(s.diskUsage(ctx, "/guard-test/nfs").ok());
  auto ok = s.diskUsage(ctx, "/guard-test/local");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Path, "/guard-test/local");
  EXPECT_EQ(ok->Total, 409600u);
  EXPECT_FALSE(s.diskUsage(ctx, "/guard-test/nfs").ok());
  EXPECT_EQ(b->calls.load(), 1);
  b->release();
  waitUntilUnstuck("/guard-test/nfs");
}

}  // namespace
}  // namespace movra::hostmetrics
