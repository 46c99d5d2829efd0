#include "base/json_writer.h"

#include <array>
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

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    // Runs of plain bytes, most of any report, are copied at once; only the rest is decoded.
    size_t run = 0;
    while (run < s.size() && isPlain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > 0) {
      out.append(s.data(), run);
      s.remove_prefix(run);
      if (s.empty()) break;
    }
    utf8::Rune r = utf8::decode(s);
    if (r.code < 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each byte that is not UTF-8
      s.remove_prefix(1);
      continue;
    }
    int32_t c = r.code;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0x2028:
      case 0x2029:
        // Valid JSON either way, but these break JavaScript readers when raw.
        out.append(c == 0x2028 ? "\\u2028" : "\\u2029");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.append(s.substr(0, static_cast<size_t>(r.size)));
        }
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  out.push_back('"');
}

// [,]"s"[:] written at once when every byte of s is plain (keys and most values); false, with
// nothing written, otherwise.
[[gnu::noinline]] bool appendPlain(std::string& out, bool comma, std::string_view s, bool colon) {
  for (char c : s) {
    if (!isPlain(static_cast<unsigned char>(c))) return false;
  }
  const size_t at = out.size();
  out.resize(at + (comma ? 1 : 0) + s.size() + 2 + (colon ? 1 : 0));
  char* p = out.data() + at;
  if (comma) *p++ = ',';
  *p++ = '"';
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (colon) *p = ':';
  return true;
}

template <class Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

namespace {

// formatJsonFloat's text appended to out, without a string of its own.
void appendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out by the magnitude rule.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t ePos = sci.find('e');
  char digitBuf[32];
  size_t n = 0;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.' && n < sizeof digitBuf) digitBuf[n++] = c;
  }
  const std::string_view digits(digitBuf, n);
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    appendInt(out, exp < 0 ? -exp : exp);
    return;
  }
  if (a == 0) {
    out.push_back('0');
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exp >= count - 1) {
    out.append(digits);
    out.append(static_cast<size_t>(exp - (count - 1)), '0');
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    out.append(digits.substr(0, static_cast<size_t>(exp + 1)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(exp + 1)));
  }
}

}  // namespace

std::string formatJsonFloat(double v) {
  std::string out;
  appendJsonFloat(out, v);
  return out;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  if (appendPlain(out_, needComma_, k, true)) {
    needComma_ = false;
    return *this;
  }
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  needComma_ = false;  // the value follows without a comma
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  if (appendPlain(out_, needComma_, v, false)) {
    needComma_ = true;
    return *this;
  }
  separate();
  appendQuoted(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t v) {
  separate();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::u64(uint64_t v) {
  separate();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  if (!std::isfinite(v) && err_.ok()) {
    const char* name = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    err_ = Error::New(std::string("json: unsupported value: ") + name);
  }
  separate();
  appendJsonFloat(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::time(const Time& t) {
  Result<std::string> text = formatRFC3339Nano(t);
  if (!text.ok()) {
    if (err_.ok()) err_ = text.error();
    return null();
  }
  return string(*text);
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

Result<std::string> JsonWriter::finish() && {
  if (!err_.ok()) return err_;
  return std::move(out_);
}

}  // namespace movra
