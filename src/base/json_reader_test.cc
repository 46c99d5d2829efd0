#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace movra {
namespace {

std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, RefusesNestingBeyondTheLimitBeforeBuildingATree) {
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).ok());
  Result<nlohmann::json> deep = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "nesting deeper than 256 levels");
  // A megabyte of openers, the shape a hostile reply takes.
  EXPECT_FALSE(parseJson(std::string(1 << 20, '[')).ok());
  // Objects count as well as lists.
  EXPECT_FALSE(parseJson(R"({"a":{"b":[1]}})", 2).ok());
  EXPECT_TRUE(parseJson(R"({"a":{"b":1}})", 2).ok());
}

TEST(ParseJson, BracketsInsideStringsDoNotCount) {
  Result<nlohmann::json> doc = parseJson(R"({"s":"[[[[\"[[[[", "t":"\\"})", 1);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ((*doc)["s"], "[[[[\"[[[[");
  EXPECT_EQ((*doc)["t"], "\\");
}

TEST(ParseJson, MalformedTextKeepsTheParsersExplanationShort) {
  Result<nlohmann::json> bad = parseJson("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("parse error"), std::string::npos) << bad.error().text();
  // The parser quotes the token it stopped at; an endless token is cut.
  Result<nlohmann::json> longToken = parseJson("\"" + std::string(100000, 'x'));
  ASSERT_FALSE(longToken.ok());
  EXPECT_LT(longToken.error().text().size(), 2200u);
}

}  // namespace
}  // namespace movra
