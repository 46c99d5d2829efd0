#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/http_pool_internal.h"

namespace movra {
namespace {

// Workers sending one request after another find a slot of the burst, with its connection,
// instead of making one each time; once the burst is over only two slots stay open.
TEST(CurlPool, KeepsSlotsDuringABurstAndTwoAfterIt) {
  curlGlobalInit();
  CurlPool pool;
  std::vector<std::unique_ptr<CurlSlot>> busy;
  for (int i = 0; i < 8; ++i) busy.push_back(pool.acquire());
  for (int round = 0; round < 3; ++round) {
    for (auto& slot : busy) {
      CurlSlot* before = slot.get();
      pool.release(std::move(slot));
      slot = pool.acquire();
      EXPECT_EQ(slot.get(), before) << "round " << round;
    }
  }
  // As the burst ends, idle slots no more than those still in use, or two.
  const size_t want[8] = {1, 2, 3, 4, 3, 2, 2, 2};
  for (size_t i = 0; i < busy.size(); ++i) {
    pool.release(std::move(busy[i]));
    EXPECT_EQ(pool.idleCount(), want[i]) << i + 1 << " released";
  }
  pool.closeIdle();
  EXPECT_EQ(pool.idleCount(), 0u);
}

}  // namespace
}  // namespace movra
