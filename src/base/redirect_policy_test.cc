/*
 * Pins the redirect rules by plain calls, with no server: which targets may be followed, which
 * codes count, and what a code does to method and body.
 */
#include "base/redirect_policy.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

TEST(CheckRedirect, OnlyToHttpAndNeverDown) {
  EXPECT_TRUE(checkRedirect("http://a/x", "https://b/y").ok());
  EXPECT_TRUE(checkRedirect("https://a/x", "https://b/y").ok());
  // The hosts match here, so the refusal can come only from the change of scheme; the text is
  // compared in full, URL included.
  Error down = checkRedirect("https://a/x", "http://a/y");
  EXPECT_EQ(down.text(), "refusing redirect from https to http (http://a/y)");
  EXPECT_FALSE(checkRedirect("http://a/x", "file:///etc/passwd").ok());
}

TEST(RedirectStatus, FollowedCodesAndMethodRule) {
  for (long code : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(isRedirectStatus(code)) << code;
  // Neighbouring 3xx codes are listed to show that the range as a whole is not followed.
  for (long code : {200L, 300L, 304L, 305L, 306L}) EXPECT_FALSE(isRedirectStatus(code)) << code;
}

TEST(RedirectedRequest, MethodAndBodyByCode) {
  struct Case {
    long code;
    std::string method;
    std::string next;
    bool keepsBody;
  } cases[] = {
      {301, "POST", "GET", false},  {302, "PUT", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {302, "GET", "GET", false}, {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},
  };
  for (const Case& c : cases) {
    RedirectedRequest r = redirectedRequest(c.code, c.method);
    EXPECT_EQ(r.method, c.next) << c.code << " " << c.method;
    EXPECT_EQ(r.keepsBody, c.keepsBody) << c.code << " " << c.method;
  }
}

}  // namespace
}  // namespace movra
