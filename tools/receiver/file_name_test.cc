/*
 * Checks that plain host names survive unchanged, that hostile ones cannot leave the folder, and
 * that names which clean to the same text still differ.
 */
#include "file_name.h"

#include <gtest/gtest.h>

namespace movra::receiver {
namespace {

TEST(ReportFileName, KeepsPlainHostNames) {
  EXPECT_EQ(ReportFileName("host", "web-1.example_lan"), "host-web-1.example_lan.json");
  EXPECT_EQ(ReportFileName("docker", ""), "docker-unnamed.json");
}

TEST(ReportFileName, NeverLetsTheHostNamePickThePath) {
  for (const char* host :
       {"../../etc/passwd", "/etc/cron.d/x", "..", ".hidden", "a\\b", "a\nb", "ünïcode", "a/b"}) {
    const std::string name = ReportFileName("host", host);
    EXPECT_EQ(name.find('/'), std::string::npos) << host;
    EXPECT_EQ(name.rfind("host-", 0), 0u) << host;
    for (char c : name) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
          << host << " -> " << name;
    }
  }
}

TEST(ReportFileName, DifferentHostsKeepDifferentFiles) {
  // "a/b" cleans to "a_b" but gains a hash, while "a_b" is kept as it is.
  EXPECT_NE(ReportFileName("host", "a/b"), ReportFileName("host", "a_b"));
  EXPECT_NE(ReportFileName("host", "a/b"), ReportFileName("host", "a\\b"));
  // Both names are cut to the same 64 letters, so only the hash of the full name separates them.
  const std::string longA(100, 'a');
  const std::string longB = std::string(99, 'a') + "b";
  EXPECT_NE(ReportFileName("host", longA), ReportFileName("host", longB));
  // The length is 5 + 64 + 9 + 5 = 83.
  EXPECT_LT(ReportFileName("host", longA).size(), 100u);
}

}  // namespace
}  // namespace movra::receiver
