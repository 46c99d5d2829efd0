/*
 * Checks which status codes count as redirects, which keep the method, and which scheme changes
 * are allowed.
 */
#include "base/redirect_policy.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

TEST(CheckRedirect, OnlyToHttpAndNeverDown) {
  EXPECT_TRUE(checkRedirect("http://a/x", "https://b/y").ok());
  EXPECT_TRUE(checkRedirect("https://a/x", "https://b/y").ok());
  Error down = checkRedirect("https://a/x", "http://a/y");
  EXPECT_EQ(down.text(), "refusing redirect from https to http (http://a/y)");
  // The target scheme is neither http nor https, so the first check refuses it, before the
  // downgrade rule is reached.
  EXPECT_FALSE(checkRedirect("http://a/x", "file:///etc/passwd").ok());
}

TEST(RedirectStatus, FollowedCodesAndMethodRule) {
  for (long code : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(isRedirectStatus(code)) << code;
  for (long code : {200L, 300L, 304L, 305L, 306L}) EXPECT_FALSE(isRedirectStatus(code)) << code;
  EXPECT_FALSE(redirectKeepsMethod(303));
  EXPECT_TRUE(redirectKeepsMethod(307));
}

}  // namespace
}  // namespace movra
