#include "utils/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace movra::utils {
namespace {

TEST(ParseBool, OnlyThePermissiveTrueWords) {
  for (std::string_view t :
       {"1", "y", "Y", "on", "ON", "yes", "Yes", "true", "TRUE", " true\n", "\u00a0yes\u3000"}) {
    EXPECT_TRUE(ParseBool(t)) << t;
  }
  for (std::string_view f :
       {"", "0", "no", "false", "t", "T", "enabled", "off", "2", "yes!", "y e s", "tru"}) {
    EXPECT_FALSE(ParseBool(f)) << f;
  }
}

TEST(GetenvTrim, TrimsAndTreatsUnsetAsEmpty) {
  const char* kName = "MOVRA_UTILS_TEST_VAR";
  unsetenv(kName);
  EXPECT_EQ(GetenvTrim(kName), "");
  setenv(kName, " \t value with space \u00a0\n", 1);
  EXPECT_EQ(GetenvTrim(kName), "value with space");
  setenv(kName, "   ", 1);
  EXPECT_EQ(GetenvTrim(kName), "");
  unsetenv(kName);
}

}  // namespace
}  // namespace movra::utils
