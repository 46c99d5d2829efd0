#include "hostmetrics/view_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace movra::hostmetrics {
namespace {

// Past the room asked for, with repeats and the empty string (a view with no data is how the
// table marks a free slot, so "" must still count as an entry).
TEST(ViewSet, GrowsKeepsEachOnceAndHoldsTheEmptyString) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("/mnt/m" + std::to_string(i));
  ViewSet set(3);
  for (const std::string& t : texts) EXPECT_TRUE(set.insert(t)) << t;
  for (const std::string& t : texts) EXPECT_FALSE(set.insert(std::string_view(t))) << t;
  EXPECT_FALSE(set.contains(""));
  EXPECT_TRUE(set.insert(std::string_view()));
  EXPECT_FALSE(set.insert(""));
  EXPECT_EQ(set.size(), 101u);
  for (const std::string& t : texts) EXPECT_TRUE(set.contains(t)) << t;
  EXPECT_TRUE(set.contains(""));
  EXPECT_FALSE(set.contains("/mnt/m100"));
  EXPECT_FALSE(set.contains("/mnt/m1/"));

  std::vector<std::string_view> listed = set.list();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string_view> want(texts.begin(), texts.end());
  want.push_back("");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

TEST(NameList, FindsEachNameAndOnlyThose) {
  const NameList names = {"tmpfs", "ext4", "", "ext3", "t", "zfs", "\xff"};
  for (const char* n : {"tmpfs", "ext4", "ext3", "t", "zfs", "\xff"})
    EXPECT_TRUE(names.contains(n)) << n;
  for (const char* n : {"", "tmpf", "tmpfs2", "ext", "ext5", "x", "ZFS", "\xfe"}) {
    EXPECT_FALSE(names.contains(n)) << n;
  }
}

}  // namespace
}  // namespace movra::hostmetrics
