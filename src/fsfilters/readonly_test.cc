#include "fsfilters/readonly.h"

#include <gtest/gtest.h>

namespace movra::fsfilters {
namespace {

TEST(ReadOnlyFilesystemReason, Table) {
  struct Case {
    const char* type;
    uint64_t total, used;
    const char* reason;
    bool skip;
  };
  const Case cases[] = {
      {"ext4", 100, 100, "", false},
      {"", 100, 100, "", false},
      {"   ", 100, 100, "", false},
      {"SquashFS", 100, 10, "squashfs", true},
      {"fuse.squash-fs", 100, 10, "squashfs", true},
      {"fuse.squashfuse", 100, 10, "", false},  // none of the substrings
      {"fuse.erofs", 100, 10, "erofs", true},   // found past the start
      {"fs.iso966", 100, 10, "", false},        // a pattern cut off by the end
      {"tmpfs", 100, 10, "", false},
      {"EROFS", 100, 10, "erofs", true},
      {"udf", 100, 10, "udf", true},
      {" iso9660\t", 100, 10, "iso9660", true},
      {"\xC2\xA0"
       "cramfs\xE3\x80\x80",
       100, 10, "cramfs", true},  // Unicode spaces trimmed
      {"cdfs", 0, 0, "cdfs", true},
      {"romfs", 1, 0, "romfs", true},
      {"overlay", 100, 100, "overlay", true},
      {"overlayfs", 100, 150, "overlay", true},
      {"OVERLAY", 100, 99, "", false},
      {"overlay", 0, 0, "", false},
      {"squashfs-overlay", 100, 100, "squashfs", true},  // the table comes first
  };
  for (const auto& c : cases) {
    auto [reason, skip] = ReadOnlyFilesystemReason(c.type, c.total, c.used);
    EXPECT_EQ(reason, c.reason) << c.type;
    EXPECT_EQ(skip, c.skip) << c.type;
    EXPECT_EQ(ShouldIgnoreReadOnlyFilesystem(c.type, c.total, c.used), c.skip) << c.type;
  }
}

TEST(ReadOnlyFilesystemPatterns, OrderAndContent) {
  ASSERT_EQ(readOnlyFilesystemPatterns.size(), 7u);
  const char* reasons[] = {"erofs", "squashfs", "iso9660", "cdfs", "udf", "cramfs", "romfs"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(readOnlyFilesystemPatterns[i].Reason, reasons[i]);
  EXPECT_EQ(readOnlyFilesystemPatterns[1].Substrings,
            (std::vector<std::string_view>{"squashfs", "squash-fs"}));
}

}  // namespace
}  // namespace movra::fsfilters
