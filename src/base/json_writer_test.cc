/*
 * Checks the JSON text byte for byte: floats, integers, nesting, string quoting, times and the
 * error path, with nlohmann::json as an outside judge in two places. Quoting is covered most
 * widely. A slow encoder in this file, which decodes one code point at a time, supplies the
 * expected text, and both jsonQuote and a JsonWriter's keys and strings are compared with it. The
 * random tests use fixed seeds, so a failing input comes back when the same build runs again.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/utf8_internal.h"

namespace movra {
namespace {

// The cases sit on both sides of the switch between plain and exponent form: 1e-6 is still written
// out while 1e-7 is not, and 1e20 takes all 21 digits while 1e21 becomes 1e+21. Negative zero
// keeps its sign.
TEST(JsonFloat, ShortestFormByMagnitude) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {12.5, "12.5"},
      {0.000123, "0.000123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJsonFloat(c.v), c.want) << c.want;
}

TEST(JsonFloat, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 5000; ++i) {
    // Random bit patterns, not random values, spread the doubles over the whole exponent range,
    // subnormals included.
    uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    // NaN and the infinities are written as null, which would not read back as a number.
    if (!std::isfinite(v)) continue;
    std::string text = formatJsonFloat(v);
    double back = nlohmann::json::parse(text).get<double>();
    // Comparing the bytes is stricter than ==, which would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// Integers are written by a digit count from the bit length: each side of every power of ten.
TEST(JsonWriter, IntegersAtEveryDigitCount) {
  std::vector<uint64_t> values = {0, 1, 18446744073709551615u};
  // The loop stops before 10^19, the largest power of ten a uint64_t holds, since one more
  // multiplication would wrap. That last pair is added by hand below.
  for (uint64_t p = 10; p != 10000000000000000000u; p *= 10)
    values.insert(values.end(), {p - 1, p});
  values.insert(values.end(), {9999999999999999999u, 10000000000000000000u});
  for (uint64_t v : values) {
    // Values above the int64_t range wrap in the cast, so 18446744073709551615 is tried as -1 and
    // 1. 2^63 must stay out of the list: it would become the smallest int64_t, whose negation
    // overflows.
    for (int64_t s : {static_cast<int64_t>(v), -static_cast<int64_t>(v)}) {
      JsonWriter w;
      w.beginArray().u64(v).i64(s).endArray();
      EXPECT_EQ(w.text(), "[" + std::to_string(v) + "," + std::to_string(s) + "]");
    }
  }
}

TEST(JsonWriter, NestedStructureAndEscaping) {
  JsonWriter w;
  w.beginObject()
      .key("s")
      .string("a\"b\\c\n\t\x01\x1f<>&\x7f")
      .key("bad")
      .string("x\xff\xC3y")
      .key("ls")
      .string("\u2028")
      .key("arr")
      .beginArray()
      .i64(-9223372036854775807 - 1)
      .u64(18446744073709551615u)
      .boolean(true)
      .null()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .raw(R"({"r":1})")
      .endArray()
      .key("f")
      .f64(2.5)
      .endObject();
  EXPECT_EQ(
      w.text(),
      R"({"s":"a\"b\\c\n\t\u0001\u001f<>&)"
      "\x7f"
      R"(","bad":"x)"
      "\xEF\xBF\xBD\xEF\xBF\xBD"
      R"(y","ls":"\u2028","arr":[-9223372036854775808,18446744073709551615,true,null,{},[],{"r":1}],"f":2.5})");
  EXPECT_TRUE(nlohmann::json::accept(w.text()));
  Result<std::string> out = std::move(w).finish();
  ASSERT_TRUE(out.ok());
}

// The quoting copies runs of plain ASCII at once; its output must stay what decoding every
// code point gives (the form it replaced, kept here as the reference), whatever the mix of
// runs, escapes, multi-byte text and bytes that are not UTF-8, and wherever a run ends.
std::string quotedRuneByRune(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    // Only one byte is skipped after a failed decode, so decoding starts afresh at the next byte
    // and each byte that fails gets its own U+FFFD.
    if (r.code < 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const int32_t c = r.code;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      out += '\\';
      // The index runs from \b (8) to \r (13): \n is 10, so it picks entry 2, 'n'. The 'v' only
      // fills the slot of 11, which the condition above does not let through.
      out += "btnvfr"[c - '\b'];
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out.append(s.substr(0, static_cast<size_t>(r.size)));
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "\"";
}

TEST(JsonQuote, SameAsDecodingEveryCodePoint) {
  // Pieces are joined at random, so fragments can also combine: "\xC3" followed by "\x80" becomes
  // a valid two-byte character. The NUL piece needs its explicit length, because a view made from
  // the bare literal would be empty.
  const std::string_view pieces[] = {"a",
                                     "plain text/with:punctuation~",
                                     "\"",
                                     "\\",
                                     "\n",
                                     "\t",
                                     "\x01",
                                     "\x1f",
                                     "\x7f",
                                     "\xC3\xA9",
                                     "\xE2\x80\xA8",
                                     "\xE2\x80\xA9",
                                     "\xF0\x9F\x98\x80",
                                     "\xC3",
                                     "\xE2\x80",
                                     "\x80",
                                     "\xFF",
                                     "\xED\xA0\x80",
                                     "\xC0\xAF",
                                     "\xF4\x90\x80\x80",
                                     std::string_view("\0", 1)};
  std::mt19937 rng(28);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1), count(0, 12);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    for (size_t n = count(rng); n > 0; --n) s.append(pieces[pick(rng)]);
    const std::string q = quotedRuneByRune(s);
    ASSERT_EQ(jsonQuote(s), q) << testing::PrintToString(s);
    // The writer's keys and strings, plain or not, after a first member and before a next.
    JsonWriter w;
    // Puts the same text in each position that matters for commas: a key after a member, a value
    // after a key, the first element of an array and a later one.
    w.beginObject().key("a").i64(1).key(s).string(s).key(s).beginArray().string(s).string(s);
    w.endArray().endObject();
    ASSERT_EQ(w.text(), "{\"a\":1," + q + ":" + q + "," + q + ":[" + q + "," + q + "]}")
        << testing::PrintToString(s);
  }
}

// Plain text is scanned a word at a time: every byte value, and multi-byte sequences that
// straddle a word, at each offset of strings shorter than a word, of a word and of two words.
TEST(JsonQuote, EveryByteAtEveryOffsetOfShortRuns) {
  std::vector<std::string> specials;
  // The count-and-char form makes a one-byte string even for byte 0, which a C string would lose.
  for (int b = 0; b < 256; ++b) specials.emplace_back(1, static_cast<char>(b));
  for (const char* seq : {"\xC3\xA9", "\xE2\x80\xA8", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                          "\xE2\x80", "\xF0\x9F\x98"}) {
    specials.emplace_back(seq);
  }
  for (size_t len = 0; len <= 17; ++len) {
    // The bound includes len itself, so the special bytes also land at the very end, where a
    // cut-off sequence has nothing after it.
    for (size_t at = 0; at <= len; ++at) {
      for (const std::string& special : specials) {
        std::string s(len, 'a');
        s.insert(at, special);
        const std::string q = quotedRuneByRune(s);
        ASSERT_EQ(jsonQuote(s), q) << testing::PrintToString(s);
        JsonWriter w;
        w.beginArray().string(s).beginObject().key(s).null().endObject().endArray();
        ASSERT_EQ(w.text(), "[" + q + ",{" + q + ":null}]") << testing::PrintToString(s);
      }
    }
  }
}

// The text is read while it is written: writing goes on after text() and reserve().
TEST(JsonWriter, TextReadMidwayAndReserveKeepWhatIsWritten) {
  JsonWriter w;
  w.beginArray().string("a");
  EXPECT_EQ(w.text(), R"(["a")");
  // Does nothing, as four bytes are already held. The 100-character string that follows therefore
  // has to make the buffer grow, and the pending comma must survive that.
  w.reserve(1);
  w.string(std::string(100, 'b'));
  EXPECT_EQ(w.text(), R"(["a",")" + std::string(100, 'b') + "\"");
  // Leaves the buffer much longer than the text; finish() must still return only what was written.
  w.reserve(4096);
  w.u64(7).endArray();
  Result<std::string> out = std::move(w).finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"(["a",")" + std::string(100, 'b') + R"(",7])");
}

TEST(JsonWriter, NonFiniteAndBadTimeRecordFirstErrorAndWriteNull) {
  struct Case {
    double v;
    std::string err;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    JsonWriter w;
    // The time lies one second past the end of year 9999, so it fails too, but after the float.
    // Writing goes on after both errors, which the final 1 shows.
    w.beginArray().f64(c.v).time(Time::fromUnix(253402300800)).f64(1).endArray();
    EXPECT_EQ(w.text(), "[null,null,1]");
    EXPECT_EQ(w.error().text(), c.err);  // the first error is kept
    EXPECT_EQ(std::move(w).finish().error().text(), c.err);
  }
  // With no float error ahead of it, the time's own error is the one kept.
  JsonWriter w;
  w.beginObject().key("t").time(Time::fromUnix(253402300800)).endObject();
  EXPECT_EQ(w.text(), R"({"t":null})");
  EXPECT_EQ(w.error().text(), "year outside of range [0,9999]");
}

TEST(JsonWriter, Times) {
  JsonWriter w;
  w.beginArray()
      .time(Time::fromUnix(1700000000, 250000000))
      .time({1700000000, 0, -3600})
      .time(Time{})
      .endArray();
  // The fraction loses its trailing zeros (.25), an offset of -3600 seconds moves the clock back
  // an hour and shows as -01:00, and a default Time is the start of year 1.
  EXPECT_EQ(w.text(),
            R"(["2023-11-14T22:13:20.25Z","2023-11-14T21:13:20-01:00","0001-01-01T00:00:00Z"])");
  EXPECT_TRUE(w.error().ok());
}

}  // namespace
}  // namespace movra
