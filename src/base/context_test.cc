/*
 * Exercises Context together with the ticker, task group and error helpers built around it. The
 * Context tests cover the direction of cancellation, inherited deadlines and callbacks. The ticker
 * is mostly given invented times, so its grid is checked without sleeping, and the remaining tests
 * check how errors are passed on and matched.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task_group.h"
#include "base/ticker.h"

namespace movra {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(isError(grandchild.err(), Canceled()));
  EXPECT_TRUE(child.done());
  // A child made from a cancelled parent is born cancelled.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(Context, DeadlineEndsWaitAndInheritsToChildren) {
  Context ctx = Context::background().withTimeout(20ms);
  // The child asks for an hour but inherits the 20 ms limit, so the wait below ends long before
  // its own 10 s cap.
  Context child = ctx.withTimeout(1h);
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_TRUE(isError(child.err(), DeadlineExceeded()));
  EXPECT_FALSE(isError(child.err(), Canceled()));
}

TEST(Context, CancelWakesWaiterAndRunsCallbacks) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0};
  auto reg = ctx.onCancel([&] { calls++; });
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  ctx.wait();
  // The join is needed before reading calls: cancelTree wakes waiters before it runs callbacks, so
  // wait() can return while the count is still 0.
  t.join();
  EXPECT_EQ(calls.load(), 1);
  // The second cancel returns early on the flag, so the callback does not run again.
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled context runs at once.
  auto reg2 = ctx.onCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, BackgroundCannotBeCancelled) {
  Context::background().cancel();
  EXPECT_FALSE(Context::background().done());
}

TEST(Ticker, FirstTickOnePeriodAfterStartAndMissedTicksDropped) {
  auto start = Ticker::Clock::now();
  Ticker t(100ms, start);
  EXPECT_FALSE(t.poll(start + 99ms));
  // A cycle that ran 350 ms: one held tick at once, then the next on the grid.
  EXPECT_TRUE(t.poll(start + 350ms));
  // Ticks fall at 100, 200, 300 and 400 ms. The poll at 350 stood for the three already passed, so
  // nothing is due until 400.
  EXPECT_FALSE(t.poll(start + 351ms));
  EXPECT_EQ(t.nextDue(), start + 400ms);
  EXPECT_TRUE(t.poll(start + 400ms));
}

TEST(Ticker, WaitReturnsFalseWhenContextEnds) {
  Ticker t(1h);
  Context ctx = Context::background().withTimeout(10ms);
  EXPECT_FALSE(t.wait(ctx));
}

TEST(TaskGroup, FirstErrorCancelsOthersAndIsReturned) {
  TaskGroup g(Context::background());
  Error boom = Error::New("boom");
  // This task ends only when its context does. If the other task's failure did not cancel the
  // group, wait() would hang.
  g.start([](const Context& ctx) {
    ctx.wait();
    return Error::wrap("waiter", ctx.err());
  });
  g.start([&](const Context&) { return boom; });
  Error err = g.wait();
  // Expects the original error itself, not the "waiter" error that follows from the cancellation.
  EXPECT_TRUE(err.sameAs(boom));
}

TEST(Error, WrapJoinAndSentinels) {
  Error stop = Error::New("docker host stop requested");
  Error e = Error::wrap("target x", Error::wrap("send", stop));
  EXPECT_EQ(e.text(), "target x: send: docker host stop requested");
  EXPECT_TRUE(isError(e, stop));
  // The success value in the middle adds no line to the joined text.
  Error joined = joinErrors({Error::New("a"), Error(), e});
  EXPECT_EQ(joined.text(), "a\ntarget x: send: docker host stop requested");
  EXPECT_TRUE(isError(joined, stop));
  EXPECT_TRUE(joinErrors({}).ok());
  EXPECT_TRUE(Error::wrap("x", Error()).ok());
  // An error created with this text is still not the sentinel, so matching does not go by wording.
  EXPECT_FALSE(isError(Error::New("context canceled"), Canceled()));
}

}  // namespace
}  // namespace movra
