#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/utf8_internal.h"

namespace movra {

namespace {

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<size_t>(b)] = b != '"' && b != '\\';
  return t;
}();
bool isPlain(unsigned char b) { return kPlain[b]; }

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

// The high bit of each byte of w that is not plain (below 0x20, '"', '\\', 0x80 and up), and
// only of those: no carry crosses a byte, so the first set byte is the first special one.
uint64_t specialBytes(uint64_t w) {
  const uint64_t low = w & ~kHigh;  // each byte's low seven bits, so no sum below carries out
  const uint64_t plain = (low + 0x60 * kOnes)                      // high bit: at least 0x20
                         & ((low ^ 0x22 * kOnes) + 0x7F * kOnes)   // high bit: not '"'
                         & ((low ^ 0x5C * kOnes) + 0x7F * kOnes);  // high bit: not '\\'
  return (w | ~plain) & kHigh;
}

// Index, in memory order, of the first byte flagged in a nonzero specialBytes() result.
size_t firstFlagged(uint64_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(m)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(m)) / 8;
  }
}

// Copies the leading plain bytes of src[0, n) to dst and returns how many there are; dst has
// room for n bytes, and bytes past the returned count may be written there too. Eight bytes at
// a time, the last word overlapping the one before it rather than a byte loop.
[[gnu::always_inline]] inline size_t copyPlain(char* dst, const char* src, size_t n) {
  size_t i = 0;
  uint64_t w;
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&w, src + i, 8);
      std::memcpy(dst + i, &w, 8);
      if (uint64_t m = specialBytes(w)) return i + firstFlagged(m);
    }
    if (i == n) return n;
    const size_t seen = i - (n - 8);  // leading bytes of the last word already checked
    std::memcpy(&w, src + n - 8, 8);
    std::memcpy(dst + n - 8, &w, 8);
    uint64_t m = specialBytes(w);
    if constexpr (std::endian::native == std::endian::little) {
      m &= ~uint64_t{0} << (8 * seen);
    } else {
      m &= ~uint64_t{0} >> (8 * seen);
    }
    return m ? n - 8 + firstFlagged(m) : n;
  }
  if (n >= 4) {
    // Bytes 0-3 and n-4..n-1 (overlapping when n < 8) as one word, in memory order.
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
    if constexpr (std::endian::native == std::endian::little) {
      w = head | uint64_t{tail} << 32;
    } else {
      w = uint64_t{head} << 32 | tail;
    }
    const uint64_t m = specialBytes(w);
    if (m == 0) return n;
    const size_t at = firstFlagged(m);
    return at < 4 ? at : n - 8 + at;
  }
  for (; i < n && isPlain(static_cast<unsigned char>(src[i])); ++i) dst[i] = src[i];
  return i;
}

// The two bytes of an escape written as \x, or 0 for one written as \u00XX.
char shortEscape(unsigned char b) {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// The decimal digits of v written at p (20 bytes are enough); returns their end. Two digits at a
// time from the end, the count known first from the bit length.
char* writeDecimal(char* p, uint64_t v) {
  static constexpr uint64_t kPow10[] = {1u,
                                        10u,
                                        100u,
                                        1000u,
                                        10000u,
                                        100000u,
                                        1000000u,
                                        10000000u,
                                        100000000u,
                                        1000000000u,
                                        10000000000u,
                                        100000000000u,
                                        1000000000000u,
                                        10000000000000u,
                                        100000000000000u,
                                        1000000000000000u,
                                        10000000000000000u,
                                        100000000000000000u,
                                        1000000000000000000u,
                                        10000000000000000000u};
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // floor(log10) from the bit length (1233/4096 is just above log10(2)), then corrected.
  const int bits = 64 - std::countl_zero(v | 1);
  const int t = (bits * 1233) >> 12;
  const size_t digits = static_cast<size_t>(t) + (v >= kPow10[t] ? 1 : 0);
  char* end = p + (digits == 0 ? 1 : digits);  // 0 is one digit
  char* q = end;
  while (v >= 100) {
    const auto pair = static_cast<size_t>(v % 100) * 2;
    v /= 100;
    q -= 2;
    q[0] = kPairs[pair];
    q[1] = kPairs[pair + 1];
  }
  if (v >= 10) {
    q -= 2;
    q[0] = kPairs[v * 2];
    q[1] = kPairs[v * 2 + 1];
  } else {
    *--q = static_cast<char>('0' + v);
  }
  return end;
}

// formatJsonFloat's text written at p (32 bytes are enough); returns its end.
char* writeJsonFloat(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  // Shortest round-trip digits in scientific form, then laid out by the magnitude rule.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  // d[.ddd]e±XX
  const size_t ePos = sci.find('e');
  char digitBuf[24];
  digitBuf[0] = sci[0];
  size_t count = 1;
  if (ePos > 1) {
    std::memcpy(digitBuf + 1, sci.data() + 2, ePos - 2);
    count = ePos - 1;
  }
  const std::string_view digits(digitBuf, count);
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  const auto zeros = [&p](int n) {
    std::memset(p, '0', static_cast<size_t>(n));
    p += n;
  };
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    return std::to_chars(p, p + 4, exp < 0 ? -exp : exp).ptr;
  }
  if (a == 0) {
    *p++ = '0';
    return p;
  }
  const int n = static_cast<int>(count);
  if (exp >= n - 1) {
    put(digits);
    zeros(exp - (n - 1));
  } else if (exp < 0) {
    put("0.");
    zeros(-exp - 1);
    put(digits);
  } else {
    put(digits.substr(0, static_cast<size_t>(exp + 1)));
    *p++ = '.';
    put(digits.substr(static_cast<size_t>(exp + 1)));
  }
  return p;
}

}  // namespace

std::string formatJsonFloat(double v) {
  char buf[32];
  return std::string(buf, writeJsonFloat(buf, v));
}

std::string jsonQuote(std::string_view s) {
  JsonWriter w;
  w.string(s);
  return w.text();
}

void JsonWriter::grow(size_t n) {
  // All of the capacity is room; past it the string doubles, as it would appending. The room
  // left is dropped first so that a new allocation copies the text only.
  out_.resize(len_);
  out_.resize(std::max(out_.capacity(), len_ + n));
}

void JsonWriter::put(std::string_view s) {
  if (s.empty()) return;  // its data may be null
  std::memcpy(room(s.size()), s.data(), s.size());
  len_ += s.size();
}

void JsonWriter::appendPlain(std::string_view s, bool colon) {
  const size_t n = s.size();
  char* const start = room(n + 4);
  char* p = start;
  *p = ',';
  p += needComma_;
  *p++ = '"';
  if (copyPlain(p, s.data(), n) != n) {  // what was copied is past the text: left as room
    separate();
    appendQuoted(s);
    if (colon) put(':');
    needComma_ = !colon;
    return;
  }
  p += n;
  *p++ = '"';
  *p = ':';
  p += colon;
  len_ += static_cast<size_t>(p - start);
  needComma_ = !colon;  // a key's value follows without a comma
}

void JsonWriter::appendQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  put('"');
  while (!s.empty()) {
    // Runs of plain bytes, most of any report, are copied at once; only the rest is decoded.
    // The room covers the run and the longest escape after it (\u2028, six bytes).
    char* p = room(s.size() + 6);
    const size_t run = copyPlain(p, s.data(), s.size());
    p += run;
    s.remove_prefix(run);
    if (s.empty()) {
      len_ += run;
      break;
    }
    const auto b = static_cast<unsigned char>(s.front());
    size_t used = 1;
    if (b < 0x80) {  // a quote, a backslash or a control character
      *p++ = '\\';
      if (char e = shortEscape(b)) {
        *p++ = e;
      } else {
        std::memcpy(p, "u00", 3);
        p[3] = kHex[b >> 4];
        p[4] = kHex[b & 0xF];
        p += 5;
      }
    } else if (utf8::Rune r = utf8::decode(s); r.code < 0) {
      std::memcpy(p, "\xEF\xBF\xBD", 3);  // U+FFFD for each byte that is not UTF-8
      p += 3;
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      // Valid JSON either way, but these break JavaScript readers when raw.
      std::memcpy(p, r.code == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      used = 3;
    } else {
      used = static_cast<size_t>(r.size);
      std::memcpy(p, s.data(), used);
      p += used;
    }
    s.remove_prefix(used);
    len_ = static_cast<size_t>(p - out_.data());
  }
  put('"');
}

void JsonWriter::appendFloat(double v) {
  char* p = room(33);
  *p = ',';
  p += needComma_;
  needComma_ = true;
  len_ = static_cast<size_t>(writeJsonFloat(p, v) - out_.data());
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  put('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  put('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  put('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  put(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  appendPlain(v, false);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  separate();
  char* p = room(20);  // -9223372036854775808
  if (v < 0) *p++ = '-';
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  len_ = static_cast<size_t>(writeDecimal(p, magnitude) - out_.data());
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  separate();
  char* p = room(20);  // 18446744073709551615
  len_ = static_cast<size_t>(writeDecimal(p, v) - out_.data());
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  if (!std::isfinite(v) && err_.ok()) {
    const char* name = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    err_ = Error::New(std::string("json: unsupported value: ") + name);
  }
  appendFloat(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  put(v ? std::string_view("true") : std::string_view("false"));
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  put("null");
  return *this;
}

JsonWriter& JsonWriter::time(const Time& t) {
  Result<std::string> text = formatRFC3339Nano(t);
  if (!text.ok()) {
    if (err_.ok()) err_ = text.error();
    // Going through null() keeps the comma handling the same as for a time that could be
    // formatted.
    return null();
  }
  return string(*text);
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  put(json);
  return *this;
}

Result<std::string> JsonWriter::finish() && {
  if (!err_.ok()) return err_;
  out_.resize(len_);
  return std::move(out_);
}

}  // namespace movra
