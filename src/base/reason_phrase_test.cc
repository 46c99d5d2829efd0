/*
 * Checks the reason phrases of two known status codes and the empty text returned for 299.
 */
#include "base/reason_phrase.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace movra {
namespace {

TEST(HttpReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(httpReasonPhrase(204), "No Content");
  EXPECT_EQ(httpReasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(httpReasonPhrase(299), "");
}

}  // namespace
}  // namespace movra
