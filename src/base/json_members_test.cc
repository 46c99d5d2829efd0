#include "base/json_members.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>

#include "base/json_reader.h"

namespace movra {
namespace {

using nlohmann::json;

// An inspection's shape: nested objects and arrays, escapes, numbers, literals, a duplicate.
constexpr std::string_view kDoc = R"( {"Id":"abc","Created":"2024-01-01T00:00:00.5Z",
  "State":{"Status":"running","Running":true,"Pid":-12,"Health":null},
  "Config":{"Env":["A=1","B=\"q\" \\ \/ \b\f\n\r\t \u00e9 \u2028"],"Labels":{},"Cmd":[],
    "Num":[0,-0,1.25,-3.5,12345678901234567890,0.0],"Deep":[[[{"x":[{}]}]]]},
  "Name":"/web","RestartCount":3,"SizeRw":null,"Mounts":[{"Type":"bind","RW":false}],
  "Name":"/again"} )";

constexpr std::array<std::string_view, 5> kKeep = {"Id", "State", "Name", "Mounts", "Missing"};

// The members of the whole document that the cut keeps, as the full parser reads them.
json kept(const json& whole) {
  json out = json::object();
  for (std::string_view k : kKeep) {
    auto it = whole.find(std::string(k));
    if (it != whole.end()) out[std::string(k)] = *it;
  }
  return out;
}

// A nested cut of kDoc's shape: State cut to two members (Health an object in some damaged
// texts), every entry of Config cut to "x", Mounts whole.
constexpr std::array<JsonCut, 2> kHealthCut = {{{"Status"}, {"x"}}};
constexpr std::array<JsonCut, 2> kStateCut = {{{"Pid"}, {"Health", kHealthCut}}};
constexpr std::array<JsonCut, 1> kEntryCut = {{{"x"}}};
constexpr std::array<JsonCut, 1> kEveryCut = {{{"", kEntryCut, true}}};
constexpr std::array<JsonCut, 4> kNested = {
    {{"Id"}, {"State", kStateCut}, {"Config", kEveryCut}, {"Mounts"}}};

// What a nested cut keeps of a parsed document, worked out on the tree.
json keptNested(const json& whole, std::span<const JsonCut> keep) {
  json out = json::object();
  for (const auto& [name, value] : whole.items()) {
    for (const JsonCut& k : keep) {
      if (!k.every && k.name != name) continue;
      out[name] = !k.members.empty() && value.is_object() ? keptNested(value, k.members) : value;
      break;
    }
  }
  return out;
}

// kDoc with one to three bytes replaced, inserted or removed.
std::string damaged(std::mt19937& rng) {
  constexpr std::string_view kBytes = "{}[]\":,\\ 0123456789-+.eEtrufalsn\x01\x7f\x80\xff";
  std::string text(kDoc);
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
    size_t at = rng() % text.size();
    char b = kBytes[rng() % kBytes.size()];
    switch (rng() % 3) {
      case 0:
        text[at] = b;
        break;
      case 1:
        text.insert(at, 1, b);
        break;
      default:
        text.erase(at, 1);
    }
  }
  return text;
}

TEST(KeepTopLevelMembers, KeepsTheNamedMembersAsTheyAre) {
  std::optional<std::string> cut = keepTopLevelMembers(kDoc, kKeep);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(json::parse(*cut), kept(json::parse(kDoc)));
  EXPECT_EQ(json::parse(*cut)["Name"], "/again");  // the last of a repeated member, as before
  EXPECT_EQ(keepTopLevelMembers(" {} ", kKeep), "{}");
  EXPECT_EQ(keepTopLevelMembers(R"({"Config":{"a":1}})", kKeep), "{}");
}

// Whatever the full parser refuses, the cut refuses too (the caller then parses the whole
// text, which words the error), and what the cut takes reads as the full parser reads it.
TEST(KeepTopLevelMembers, NeverTakesWhatTheParserRefuses) {
  for (std::string_view bad :
       {"", "[]", "null", "{", "{\"Id\":1", "{\"Id\":1,}", "{\"Id\" 1}", "{\"Id\":01}",
        "{\"Id\":-}", "{\"Id\":1.}", "{\"Id\":tru}", "{\"Config\":[1,]}", "{\"Config\":\"\\x\"}",
        "{\"Config\":\"\\u12\"}", "{\"Config\":\"\x01\"}", "{\"Id\":1} x", "{\"Id\":1}{}",
        "{\"Config\":\"a\"\"b\"}"}) {
    EXPECT_FALSE(keepTopLevelMembers(bad, kKeep).has_value()) << bad;
  }
  // Left to the full parser though it may be valid: bytes that are not ASCII, a NUL, surrogate
  // escapes, exponents, escaped member names, deep nesting.
  for (std::string_view unsure : std::initializer_list<std::string_view>{
           "{\"Config\":\"\xC3\xA9\"}", std::string_view("{\"Id\":1}\0", 9),
           "{\"C\":\"\\ud83d\\ude00\"}", "{\"C\":1e5}", "{\"\\u0049d\":1}"}) {
    EXPECT_FALSE(keepTopLevelMembers(unsure, kKeep).has_value()) << unsure;
  }
  EXPECT_FALSE(
      keepTopLevelMembers("{\"C\":" + std::string(70, '[') + std::string(70, ']') + "}", kKeep)
          .has_value());

  // Random damage to the document: a byte replaced, inserted or removed. The nested cut is the
  // same scan; an escaped name inside an object it cuts is left to the parser too, so it takes
  // only what the top-level cut takes.
  std::mt19937 rng(28);
  int taken = 0;
  int takenNested = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = damaged(rng);
    std::optional<std::string> cut = keepTopLevelMembers(text, kKeep);
    std::optional<std::string> nested = keepMembers(text, kNested);
    if (!cut) {
      ASSERT_FALSE(nested.has_value()) << text;
      continue;
    }
    ++taken;
    Result<json> whole = parseJson(text);
    ASSERT_TRUE(whole.ok()) << "taken, but the parser refuses: " << text;
    ASSERT_TRUE(whole->is_object()) << text;
    Result<json> part = parseJson(*cut);
    ASSERT_TRUE(part.ok()) << *cut;
    ASSERT_EQ(*part, kept(*whole)) << text;
    if (!nested) continue;
    ++takenNested;
    Result<json> nestedPart = parseJson(*nested);
    ASSERT_TRUE(nestedPart.ok()) << *nested;
    ASSERT_EQ(*nestedPart, keptNested(*whole, kNested)) << text;
  }
  EXPECT_GT(taken, 1000);  // damage inside texts and numbers still reads
  EXPECT_GT(takenNested, 1000);
}

TEST(KeepMembers, CutsNestedObjectsAsTheParserReadsThem) {
  std::optional<std::string> cut = keepMembers(kDoc, kNested);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut,
            R"({"Id":"abc","State":{"Pid":-12,"Health":null},"Config":{"Env":["A=1","B=\"q\" )"
            R"(\\ \/ \b\f\n\r\t \u00e9 \u2028"],"Labels":{},"Cmd":[],"Num":[0,-0,1.25,-3.5,)"
            R"(12345678901234567890,0.0],"Deep":[[[{"x":[{}]}]]]},"Mounts":[{"Type":"bind",)"
            R"("RW":false}]})");
  EXPECT_EQ(keepMembers(R"({"Config":{"a":{"x":1,"y":2},"b":{}},"State":[{"Pid":1}]})", kNested),
            R"({"Config":{"a":{"x":1},"b":{}},"State":[{"Pid":1}]})");
  // Nesting counts from the text's top, as for keepTopLevelMembers.
  EXPECT_FALSE(
      keepMembers("{\"Config\":{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}}",
                  kNested)
          .has_value());
}

}  // namespace
}  // namespace movra
