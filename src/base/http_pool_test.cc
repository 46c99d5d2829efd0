#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/http_pool_internal.h"

namespace movra {
namespace {

// Workers sending one request after another find a slot of their burst, with its connection,
// instead of making one each time; closeIdle (a pass's end) closes them all, and the next
// burst keeps only what it has in use at once itself.
TEST(CurlPool, KeepsABurstsSlotsUntilCloseIdle) {
  curlGlobalInit();
  CurlPool pool;
  auto burst = [&](size_t n, int rounds) {
    std::vector<std::unique_ptr<CurlSlot>> busy;
    for (size_t i = 0; i < n; ++i) busy.push_back(pool.acquire());
    for (int round = 0; round < rounds; ++round) {
      for (auto& slot : busy) {
        CurlSlot* before = slot.get();
        pool.release(std::move(slot));
        slot = pool.acquire();
        EXPECT_EQ(slot.get(), before) << n << " at once, round " << round;
      }
    }
    for (auto& slot : busy) pool.release(std::move(slot));
  };
  burst(8, 3);
  EXPECT_EQ(pool.idleCount(), 8u);
  pool.closeIdle();
  EXPECT_EQ(pool.idleCount(), 0u);
  burst(3, 1);
  EXPECT_EQ(pool.idleCount(), 3u);
  pool.closeIdle();
  burst(1, 2);
  burst(1, 2);
  EXPECT_EQ(pool.idleCount(), 1u);
}

}  // namespace
}  // namespace movra
