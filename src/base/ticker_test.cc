/*
 * Checks due times, dropped ticks and saturation by passing poll() made-up times, so that no test
 * sleeps for a period.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace movra {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(Ticker, DueTimesAndDroppedTicks) {
  const Clock::time_point t0 = Clock::now();
  Ticker t(10s, t0);
  EXPECT_EQ(t.nextDue(), t0 + 10s);
  EXPECT_FALSE(t.poll(t0 + 9s));
  // 35s / 10s gives 3 whole periods, so the next due time is 4 * 10s = 40s after t0.
  EXPECT_TRUE(t.poll(t0 + 35s)) << "late: one tick, the missed ones dropped";
  EXPECT_EQ(t.nextDue(), t0 + 40s);
  EXPECT_FALSE(t.poll(t0 + 36s));
}

TEST(Ticker, HugePeriodsSaturateInsteadOfWrapping) {
  const Clock::time_point t0 = Clock::now();
  for (auto period :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9223372036000000000)}) {
    Ticker t(period, t0);
    EXPECT_GT(t.nextDue(), t0);
    EXPECT_FALSE(t.poll(t0 + 1h));
    EXPECT_FALSE(t.poll(t0 + 24h * 365 * 100));
  }
  Ticker never(std::chrono::nanoseconds::max(), t0);
  EXPECT_EQ(never.nextDue(), Clock::time_point::max());

  // A wait for a tick that never comes still ends with its context.
  Context ctx = Context::background().withCancel();
  // The cancel may land before or during the wait; both end it with false.
  std::thread stopper([&] { ctx.cancel(); });
  EXPECT_FALSE(never.wait(ctx));
  stopper.join();
}

}  // namespace
}  // namespace movra
