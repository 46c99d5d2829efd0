/*
 * Runs the JSON readers on small inputs and compares exact error texts in several places, so a
 * change of wording in the reader shows up here. Inputs sit around the boundaries the code has to
 * keep: the nesting limit, the range of a 16-bit field, and elements split between chunks. The
 * last test covers how Error carries its kind and status code through wrapping.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace movra {
namespace {

// With inner left out, a depth of 3 gives [[[]]], which is valid JSON nested exactly that deep.
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(ParseJson, RefusesNestingBeyondTheLimitBeforeBuildingATree) {
  // The limit is inclusive: 256 levels parse and 257 are refused.
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).ok());
  Result<nlohmann::json> deep = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "nesting deeper than 256 levels");
  // A megabyte of openers, the shape a hostile reply takes.
  EXPECT_FALSE(parseJson(std::string(1 << 20, '[')).ok());
  // Objects count as well as lists.
  EXPECT_FALSE(parseJson(R"({"a":{"b":[1]}})", 2).ok());
  // Two objects fit a limit of 2; the list in the text before it was the third level.
  EXPECT_TRUE(parseJson(R"({"a":{"b":1}})", 2).ok());
}

TEST(ParseJson, BracketsInsideStringsDoNotCount) {
  // A limit of 1 has room for the outer object alone, so a single bracket counted inside a string
  // would fail the call. The escaped quote must not end "s", and the escaped backslash in "t" must
  // not hide the quote that closes it.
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

// The sv suffix takes the literal's full length, so the NUL and what follows it reach parseJson.
// In "[1,\0 2]" it stands at offset 3.
TEST(ParseJson, RefusesANulByteAnywhere) {
  using namespace std::string_view_literals;
  // The parser stops at a NUL as at the end of its input: each of these would decode.
  for (std::string_view text : {"{\"success\":true}\0garbage"sv, "null\0garbage"sv, "\0"sv,
                                "[1,\0 2]"sv, "{\"a\":\"x\0y\"}"sv}) {
    Result<nlohmann::json> doc = parseJson(text);
    ASSERT_FALSE(doc.ok()) << doc->dump();
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // offset open.
    EXPECT_EQ(doc.error().text().rfind("NUL byte at offset ", 0), 0u) << doc.error().text();
  }
}

TEST(JsonMemberReader, OneWordingForTypesRangesAndOmissions) {
  Result<nlohmann::json> doc = parseJson(R"({"a":{"n":"x"},"p":70000,"list":[{"b":1}]})");
  ASSERT_TRUE(doc.ok());
  struct Case {
    const char* name;
    std::function<void(JsonMemberReader&)> read;
    const char* want;
  } cases[] = {
      {"type",
       [&](JsonMemberReader& r) {
         int64_t n = 0;
         r.child("a").i64((*doc)["a"], "n", n);
       },
       R"(member "a.n": expected 64-bit integer, got string)"},
      {"range",
       [&](JsonMemberReader& r) {
         // 70000 passes readUnsigned, which reads 64 bits, and is then refused by unsignedValue
         // against the maximum of 65535.
         uint16_t p = 0;
         r.unsignedNum(*doc, "p", p);
       },
       R"(member "p": 70000 out of range for unsigned 16-bit integer)"},
      {"element",
       [&](JsonMemberReader& r) {
         r.eachObject(*doc, "list", [](JsonMemberReader& e, const nlohmann::json& j) {
           std::string b;
           e.str(j, "b", b);
         });
       },
       R"(member "list[0].b": expected string, got number)"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh Error, since a reader ignores whatever comes after the first one.
    Error err;
    JsonMemberReader r(err, "");
    c.read(r);
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
  // With a list of omissions a range error leaves the field alone and reading goes on.
  Error err;
  std::vector<std::string> omitted;
  JsonMemberReader r(err, "", &omitted);
  // Starts at 7 so that the check below tells an untouched field from one set to zero.
  uint16_t port = 7;
  r.unsignedNum(*doc, "p", port);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(port, 7);
  EXPECT_EQ(omitted, std::vector<std::string>{
                         R"(member "p": 70000 out of range for unsigned 16-bit integer)"});
}

TEST(JsonArraySplitter, ElementsWhateverThePieces) {
  // The string holds a comma, a bracket and an escaped quote, and the object holds a list, so a
  // scan that missed quotes or depth would cut in the wrong place.
  const std::string text = R"([1, "a,]\"", {"x":[1,2]}, [[]], null])";
  // One-byte pieces make the splitter resume inside strings, escapes and brackets and join each
  // element in its buffer. The full length hands the elements on as views into a single chunk.
  for (size_t piece : {size_t{1}, size_t{3}, text.size()}) {
    std::vector<std::string> got;
    JsonArraySplitter s(
        1024,
        [&](std::string_view e, size_t i) {
          EXPECT_EQ(i, got.size());
          got.emplace_back(e);
          return Error();
        },
        [](std::string_view) { return Error::New("not an array"); });
    for (size_t i = 0; i < text.size(); i += piece) {
      ASSERT_TRUE(s.feed(std::string_view(text).substr(i, piece)).ok());
    }
    Error end = s.finish();
    ASSERT_TRUE(end.ok()) << end.text();
    EXPECT_EQ(got, (std::vector<std::string>{"1", R"("a,]\"")", R"({"x":[1,2]})", "[[]]", "null"}))
        << piece;
  }
  JsonArraySplitter notArray(
      16, [](std::string_view, size_t) { return Error(); },
      [](std::string_view whole) { return Error::New("got " + std::string(whole)); });
  // The leading space is skipped before the splitter starts to collect, so the callback gets {}
  // without it.
  ASSERT_TRUE(notArray.feed(" {}").ok());
  EXPECT_EQ(notArray.finish().text(), "got {}");
}

TEST(JsonArraySplitter, RefusesANulByteThatAnElementsParserWouldStopAt) {
  // Found by fuzzing: the NUL ended the element's parse early, so a list that is not JSON
  // decoded.
  for (std::string_view text :
       {std::string_view("[{\"a\":1}\n\0\0\n]", 13), std::string_view("[\"x\0y\"]", 7)}) {
    // The lengths 13 and 7 are given because a length taken from the C string would stop at the
    // NUL. The first text has it after a closed object, the second inside a string, where the skip
    // over plain bytes has to stop at it.
    JsonArraySplitter s(
        1024, [](std::string_view, size_t) { return Error(); },
        [](std::string_view) { return Error::New("not an array"); });
    Error err = s.feed(text);
    if (err.ok()) err = s.finish();
    EXPECT_NE(err.text().find("NUL byte"), std::string::npos) << err.text();
  }
}

TEST(ErrorKind, KeptThroughWrappingAndSetOnALayer) {
  Error refused = Error::New("engine responded 404", ErrorKind::kPeerStatus, 404);
  // Two layers, so the kind and the code must survive being wrapped more than once.
  Error wrapped = Error::wrap("inspect", Error::wrap("collect", refused));
  EXPECT_EQ(wrapped.kind(), ErrorKind::kPeerStatus);
  EXPECT_EQ(wrapped.statusCode(), 404);
  Error plain = Error::New("x");
  EXPECT_EQ(plain.kind(), ErrorKind::kUnspecified);
  EXPECT_EQ(plain.statusCode(), 0);
  Error decoded = plain.withKind(ErrorKind::kDecode);
  EXPECT_EQ(decoded.text(), "x");
  EXPECT_EQ(decoded.kind(), ErrorKind::kDecode);
  // A changed kind does not break the match with the error it was made from.
  EXPECT_TRUE(isError(decoded, plain));
  EXPECT_EQ(Error::New("y", ErrorKind::kDecode, 7).statusCode(), 0);  // a code only for a status
  EXPECT_TRUE(Error().withKind(ErrorKind::kDecode).ok());
}

}  // namespace
}  // namespace movra
