/*
 * Checks the digest against known answers, both in one call and in pieces, and checks that the
 * random helper stays below its bound and reaches every value.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <map>

#include "base/random.h"

namespace movra {
namespace {

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.want);
    Sha256 h;
    // The million-byte input goes in as 128 full pieces and a last one of 4544 bytes, which
    // substr() cuts short; the empty input makes no update() call at all.
    for (size_t i = 0; i < c.in.size(); i += 7777) h.update(std::string_view(c.in).substr(i, 7777));
    EXPECT_EQ(h.hexDigest(), c.want);
  }
}

TEST(SecureRandomBelow, StaysInRangeAndCoversIt) {
  EXPECT_FALSE(secureRandomBelow(0));
  EXPECT_EQ(secureRandomBelow(1), 0u);
  std::map<uint64_t, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::optional<uint64_t> v = secureRandomBelow(5);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 5u);
    ++seen[*v];
  }
  // If the draws are uniform, the chance of missing a given value is 0.8 to the power 2000,
  // practically zero.
  EXPECT_EQ(seen.size(), 5u);  // each value has probability 0.2 per draw
  std::optional<uint64_t> big = secureRandomBelow(UINT64_MAX);
  ASSERT_TRUE(big);
  EXPECT_LT(*big, UINT64_MAX);
}

}  // namespace
}  // namespace movra
