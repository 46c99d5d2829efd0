#include "base/json_members.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "base/json_reader.h"
#include "testing/damage.h"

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

// Whether the reader passes over the whole text as one object, every member skipped.
bool pullAccepts(std::string_view text) {
  JsonPull p(text);
  if (!p.enterObject()) return false;
  std::string_view name;
  while (p.member(name)) {
    if (!p.skip()) return false;
  }
  return !p.failed() && p.end();
}

// The members a decoder of kDoc's shape reads: Id and Name as strings (the last of a repeated
// member), State's Pid and Running; nullopt when the reader failed.
struct Read {
  std::string id, name;
  int64_t pid = 0;
  bool running = false;
  bool operator==(const Read&) const = default;
};
std::optional<Read> pullRead(std::string_view text) {
  JsonPull p(text);
  Read r;
  std::string_view member;
  if (!p.enterObject()) return std::nullopt;
  while (p.member(member)) {
    if (member == "Id") {
      p.string(r.id);
    } else if (member == "Name") {
      p.string(r.name);
    } else if (member == "State" && !p.null()) {
      std::string_view inner;
      if (!p.enterObject()) return std::nullopt;
      while (p.member(inner)) {
        if (inner == "Pid") {
          p.integer(r.pid);
        } else if (inner == "Running") {
          p.boolean(r.running);
        } else {
          p.skip();
        }
      }
    } else {
      p.skip();
    }
  }
  if (p.failed() || !p.end()) return std::nullopt;
  return r;
}

// The same members read from the full parser's tree.
std::optional<Read> treeRead(const json& doc) {
  Read r;
  auto str = [&](const char* k, std::string& out) {
    if (!doc.contains(k)) return true;
    if (!doc[k].is_string()) return false;
    out = doc[k].get<std::string>();
    return true;
  };
  if (!str("Id", r.id) || !str("Name", r.name)) return std::nullopt;
  if (doc.contains("State") && !doc["State"].is_null()) {
    const json& st = doc["State"];
    if (!st.is_object()) return std::nullopt;
    if (st.contains("Pid")) {
      if (!st["Pid"].is_number_integer()) return std::nullopt;
      r.pid = st["Pid"].get<int64_t>();
    }
    if (st.contains("Running")) {
      if (!st["Running"].is_boolean()) return std::nullopt;
      r.running = st["Running"].get<bool>();
    }
  }
  return r;
}

// kDoc with one to three bytes replaced, inserted or removed.
std::string damaged(std::mt19937& rng) {
  return testing::damaged(kDoc, "{}[]\":,\\ 0123456789-+.eEtrufalsn\x01\x7f\x80\xff", rng);
}

TEST(JsonPull, ReadsTheMembersAsTheParserReadsThem) {
  std::optional<Read> got = pullRead(kDoc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Read{"abc", "/again", -12, true}));  // the last of a repeated member
  EXPECT_EQ(got, treeRead(json::parse(kDoc)));
  EXPECT_TRUE(pullAccepts(" {} "));
  EXPECT_EQ(pullRead(R"({"Id":1})"), std::nullopt);  // not the type asked for
}

// Whatever the full parser refuses, the reader refuses too (the caller then parses the whole
// text, which words the error), and what the reader takes reads as the full parser reads it.
TEST(JsonPull, NeverTakesWhatTheParserRefuses) {
  for (std::string_view bad :
       {"", "[]", "null", "{", "{\"Id\":1", "{\"Id\":1,}", "{\"Id\" 1}", "{\"Id\":01}",
        "{\"Id\":-}", "{\"Id\":1.}", "{\"Id\":tru}", "{\"Config\":[1,]}", "{\"Config\":\"\\x\"}",
        "{\"Config\":\"\\u12\"}", "{\"Config\":\"\x01\"}", "{\"Id\":1} x", "{\"Id\":1}{}",
        "{\"Config\":\"a\"\"b\"}"}) {
    EXPECT_FALSE(pullAccepts(bad)) << bad;
  }
  // Left to the full parser though it may be valid: bytes that are not ASCII, a NUL, surrogate
  // escapes, exponents, escaped member names, deep nesting.
  for (std::string_view unsure : std::initializer_list<std::string_view>{
           "{\"Config\":\"\xC3\xA9\"}", std::string_view("{\"Id\":1}\0", 9),
           "{\"C\":\"\\ud83d\\ude00\"}", "{\"C\":1e5}", "{\"\\u0049d\":1}"}) {
    EXPECT_FALSE(pullAccepts(unsure)) << unsure;
  }
  EXPECT_FALSE(pullAccepts("{\"C\":" + std::string(70, '[') + std::string(70, ']') + "}"));

  // Random damage to the document: a byte replaced, inserted or removed.
  std::mt19937 rng(28);
  int taken = 0;
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = damaged(rng);
    if (!pullAccepts(text)) {
      ASSERT_FALSE(pullRead(text).has_value()) << text;
      continue;
    }
    ++taken;
    Result<json> whole = parseJson(text);
    ASSERT_TRUE(whole.ok()) << "taken, but the parser refuses: " << text;
    ASSERT_TRUE(whole->is_object()) << text;
    std::optional<Read> got = pullRead(text);
    if (!got) continue;  // a member of another type: the caller decodes the tree
    ++read;
    ASSERT_EQ(got, treeRead(*whole)) << text;
  }
  EXPECT_GT(taken, 1000);  // damage inside texts and numbers still reads
  EXPECT_GT(read, 1000);
}

}  // namespace
}  // namespace movra
