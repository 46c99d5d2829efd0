// JsonWriter: streams JSON text with keys in the order written.
//
// Encoders are plain functions beside each record that call key() and a value method in the
// order of the record's field table, with the omission rule on the line of the key, e.g.
//   if (!d.Device.empty()) w.key("device").string(d.Device);
// Numbers: integers in decimal; floats in the shortest form that reads back to the same value,
// plain decimal from 1e-6 up to below 1e21 and exponent form outside (1e-7, 1e+21), a whole
// float as 100 (not 100.0). A non-finite float or a time outside years 0-9999 records an
// encoding error (the first one is kept) and writes null in its place; callers check error().
// Strings are escaped as JSON requires (", \, control characters as \n, \t, ... or \u00XX;
// invalid UTF-8 replaced by U+FFFD; <, >, & left as they are).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace movra {

// A key written as a literal. It is checked as it is compiled to need no escape (printable
// ASCII but '"' and '\\'), so the writer copies it as it is; any other key is a string_view.
class JsonKey {
 public:
  template <size_t N>
  consteval JsonKey(const char (&s)[N]) : text_(s, N - 1) {  // NOLINT: converts on purpose
    for (size_t i = 0; i + 1 < N; ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') throw "key literal needs escaping";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(JsonKey k) {
    const std::string_view s = k.text();
    char* const start = room(s.size() + 4);
    char* p = start;
    *p = ',';
    p += needComma_;
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    p[0] = '"';
    p[1] = ':';
    len_ += static_cast<size_t>(p + 2 - start);
    needComma_ = false;  // the value follows without a comma
    return *this;
  }
  // A key made at run time, escaped where it needs it.
  template <class S>
  requires(std::is_convertible_v<const S&, std::string_view> &&
           !std::is_array_v<S>) JsonWriter& key(const S& k) {
    appendPlain(std::string_view(k), true);
    return *this;
  }

  JsonWriter& string(std::string_view v);
  JsonWriter& i64(int64_t v);
  JsonWriter& u64(uint64_t v);
  JsonWriter& f64(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& time(const Time& t);  // RFC 3339 with nanoseconds (formatRFC3339Nano)
  // Writes already-encoded JSON text unchanged (the caller vouches for it).
  JsonWriter& raw(std::string_view json);

  // The first encoding error, if any ("json: unsupported value: NaN", "+Inf", "-Inf", or the
  // time error).
  const Error& error() const { return err_; }
  const std::string& text() const {
    out_.resize(len_);  // drops the room past the text; the next write makes it again
    return out_;
  }
  // Room for n bytes of text, so a large document is not copied as it grows.
  void reserve(size_t n) {
    if (n > out_.size()) out_.resize(n);
  }
  // The text, or the encoding error.
  Result<std::string> finish() &&;

 private:
  // Where the next n bytes go: the text is written straight into out_'s room and len_ moved
  // past it, so a write is a bounds check and stores, without a call per piece.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s);
  void separate() {
    if (needComma_) put(',');
    needComma_ = true;
  }
  // [,]"s"[:] in one piece when s needs no escape, else through appendQuoted.
  void appendPlain(std::string_view s, bool colon);
  void appendQuoted(std::string_view s);
  void appendFloat(double v);

  // The text is out_[0, len_); past it, room already allocated and not yet written.
  mutable std::string out_;
  size_t len_ = 0;
  Error err_;
  bool needComma_ = false;
};

// The float text used by JsonWriter (no error handling: non-finite values give "null").
std::string formatJsonFloat(double v);
// A JSON string literal with quotes.
std::string jsonQuote(std::string_view s);

}  // namespace movra
