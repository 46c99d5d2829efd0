#include "base/ticker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

TEST(Ticker, StartingAtAndSkipUntilKeepTheSeries) {
  const Clock::time_point t0 = Clock::now();
  Ticker t = Ticker::startingAt(10s, t0 + 3s);
  EXPECT_EQ(t.nextDue(), t0 + 3s);
  EXPECT_FALSE(t.poll(t0 + 2s));
  EXPECT_TRUE(t.poll(t0 + 3s));
  EXPECT_EQ(t.nextDue(), t0 + 13s);

  // A server's "come back in 25 s": the ticks at 13 and 23 are dropped, 33 stays.
  t.skipUntil(t0 + 3s + 25s);
  EXPECT_EQ(t.nextDue(), t0 + 33s);
  t.skipUntil(t0 + 33s);  // a point on the series is itself due
  EXPECT_EQ(t.nextDue(), t0 + 33s);
  t.skipUntil(t0 + 20s);  // earlier than the next tick: nothing changes
  EXPECT_EQ(t.nextDue(), t0 + 33s);
  EXPECT_FALSE(t.poll(t0 + 32s));
  EXPECT_TRUE(t.poll(t0 + 40s));
  EXPECT_EQ(t.nextDue(), t0 + 43s);

  Ticker never(std::chrono::nanoseconds::max(), t0);
  never.skipUntil(t0 + 24h);
  EXPECT_EQ(never.nextDue(), Clock::time_point::max());
}

TEST(PhaseFor, StableWithinThePeriodAndApartForOtherKeys) {
  for (auto period : {30s, 10s, std::chrono::seconds(1)}) {
    const auto a = phaseFor("host-a", period);
    EXPECT_EQ(phaseFor("host-a", period), a);
    EXPECT_GE(a.count(), 0);
    EXPECT_LT(a, period);
    EXPECT_NE(phaseFor("host-b", period), a);
  }
  EXPECT_EQ(phaseFor("", 30s), phaseFor("", 30s));
  // Pinned: a phase that changed between versions would bunch a fleet upgraded at once.
  EXPECT_EQ(phaseFor("fleet-00000", 10s), std::chrono::nanoseconds(6371844206));
  EXPECT_EQ(phaseFor("host-a", 30s), std::chrono::nanoseconds(22654673290));
  EXPECT_EQ(phaseFor("host-a", 0s).count(), 0);
  EXPECT_EQ(phaseFor("host-a", -5s).count(), 0);
  EXPECT_EQ(phaseFor("host-a", std::chrono::nanoseconds(1)).count(), 0);
  EXPECT_LT(phaseFor("host-a", std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
}

// 100,000 identities (machine-ID-like and numbered names) over 100 buckets of the period: a
// uniform spread puts 1,000 in each, and a bound far out in the tail of the binomial
// (sd about 31) holds for any fair hash, so the test is deterministic and never flaky.
TEST(PhaseFor, SpreadsManyIdentitiesEvenly) {
  constexpr int kIds = 100000, kBuckets = 100;
  const auto period = 30s;
  std::vector<int> buckets(kBuckets);
  std::vector<int> windows(300);  // what a server sees per 100 ms at the default interval
  for (int i = 0; i < kIds; ++i) {
    const std::string id = i % 2 == 0
                               ? "agent-" + std::to_string(i)
                               : fmt::format("{:032x}", static_cast<uint64_t>(i) * 2654435761u);
    const auto phase = phaseFor(id, period);
    ++buckets[static_cast<size_t>(phase * kBuckets / period)];
    ++windows[static_cast<size_t>(phase / 100ms)];
  }
  double chiSquare = 0;
  for (int n : buckets) chiSquare += (n - 1000.0) * (n - 1000.0) / 1000.0;
  const int most = *std::max_element(buckets.begin(), buckets.end());
  const int least = *std::min_element(buckets.begin(), buckets.end());
  EXPECT_LT(chiSquare, 160.0) << "99 degrees of freedom: 160 lies beyond p = 0.0001";
  EXPECT_LT(most, 1150);
  EXPECT_GT(least, 850);
  // 333 reports per 100 ms on average; all at once would be 100,000 in one.
  EXPECT_LT(*std::max_element(windows.begin(), windows.end()), 450);
}

TEST(PhasedDelay, LandsOnThePhaseOfTheWallClock) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds period, phase, sinceEpoch, minLead, want;
  } cases[] = {
      {30s, 7s, 1000s, 0s, 27s},   // 1000 mod 30 = 10: the clock shows 7 again 27 s on
      {30s, 7s, 1000s, 15s, 27s},  // that is beyond the lead
      {30s, 7s, 1000s, 28s, 57s},  // it is not: one period later
      {30s, 10s, 1000s, 0s, 0s},   // the clock shows the phase now
      {30s, 37s, 1000s, 0s, 27s},  // the phase is taken mod the period
      {30s, 7s, -20s, 0s, 27s},    // a clock before the epoch: -20 mod 30 = 10
      {0s, 7s, 1000s, 5s, 5s},     // no period: just the lead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.phase.count() << " " << c.minLead.count());
    EXPECT_EQ(phasedDelay(c.period, c.phase, c.sinceEpoch, c.minLead), c.want);
  }
  // Two hosts with one phase started at different moments tick at the same wall-clock points.
  const auto phase = phaseFor("host-a", 30s);
  for (auto start : {100s, 4321s, 98765s}) {
    const auto at = start + phasedDelay(30s, phase, start, 15s);
    EXPECT_EQ(at % 30s, phase);
  }
}

TEST(PhasedTicker, FirstTickOnThePhaseAtLeastHalfAPeriodOn) {
  const Clock::time_point t0 = Clock::now();
  const auto phase = phaseFor("host-a", 30s);
  for (int64_t wall : {1700000000, 1700000013, 1700000029}) {
    SCOPED_TRACE(wall);
    const Time wallNow = Time::fromUnix(wall, 250000000);
    Ticker t = phasedTicker("host-a", 30s, t0, wallNow);
    const auto lead = t.nextDue() - t0;
    EXPECT_GE(lead, 15s);
    EXPECT_LT(lead, 45s);
    const auto at = std::chrono::seconds(wall) + 250ms + lead;
    EXPECT_EQ(at % 30s, phase);
    // Later ticks keep the period, and the phase with it.
    EXPECT_TRUE(t.poll(t.nextDue()));
    EXPECT_EQ(t.nextDue() - t0, lead + 30s);
  }
  Time wallNow = Time::fromUnix(1700000000);
  EXPECT_EQ(phasedTicker("host-a", 0s, t0, wallNow).nextDue(), Ticker(0s, t0).nextDue());

  // A pause ends on a tick of the series; its wall-clock time is what the log shows.
  Ticker t = phasedTicker("host-a", 30s, t0, wallNow);
  const Clock::time_point firstDue = t.nextDue();
  const Time next = skipFor(t, (firstDue - t0) + 40s, t0, wallNow);
  EXPECT_EQ(t.nextDue(), firstDue + 60s);
  EXPECT_EQ(
      next.unixSeconds,
      1700000000 + std::chrono::duration_cast<std::chrono::seconds>(t.nextDue() - t0).count());
}

}  // namespace
}  // namespace movra
