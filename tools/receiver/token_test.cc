/*
 * Tests the token comparison alone, then the rule that combines the two request headers.
 */
#include "token.h"

#include <gtest/gtest.h>

namespace movra::receiver {
namespace {

TEST(TokensEqual, ComparesWholeTexts) {
  EXPECT_TRUE(TokensEqual("s3cret", "s3cret"));
  EXPECT_FALSE(TokensEqual("s3cret", "s3cre"));
  EXPECT_FALSE(TokensEqual("s3cret", "s3cret!"));
  EXPECT_FALSE(TokensEqual("s3cret", "s3creT"));
  // A guess that repeats the token's prefix must not match by wrapping around.
  EXPECT_FALSE(TokensEqual("ab", "abab"));
  // Two empty texts are equal, yet an unset token must not let an empty one in.
  EXPECT_FALSE(TokensEqual("", ""));
}

TEST(Authorized, NeedsOneCorrectCredentialAndNoWrongOne) {
  using O = std::optional<std::string>;
  // Each row gives the two headers, with nullopt for one not sent, and the expected verdict for
  // the token "tok". An empty header differs from an absent one: it counts as presented, and
  // fails.
  struct Case {
    O apiToken, authorization;
    bool want;
  } cases[] = {
      {"tok", std::nullopt, true},         {std::nullopt, "Bearer tok", true},
      {std::nullopt, "bearer  tok", true}, {"tok", "Bearer tok", true},
      {std::nullopt, std::nullopt, false}, {"bad", std::nullopt, false},
      {"", std::nullopt, false},           {std::nullopt, "tok", false},
      {std::nullopt, "Basic tok", false},  {std::nullopt, "Bearertok", false},
      {std::nullopt, "Bearer ", false},    {"tok", "Bearer bad", false},
      {"bad", "Bearer tok", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Authorized("tok", c.apiToken, c.authorization), c.want)
        << c.apiToken.value_or("<none>") << " / " << c.authorization.value_or("<none>");
  }
}

}  // namespace
}  // namespace movra::receiver
