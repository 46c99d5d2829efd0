#include "base/json_members.h"

#include "base/json_scan_internal.h"
#include "base/utf8_internal.h"

namespace movra {
namespace {

constexpr int kMaxScanDepth = 64;

// Past JSON's white space from p. Most texts have none between their tokens.
[[gnu::always_inline]] inline const char* pastSpace(const char* p, const char* end) {
  if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// Checks JSON values as the full parser would, more strictly where that is simpler (see the
// header); every method returns false for what it does not accept.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  Scanner(const char* p, const char* end) : p_(p), end_(end) {}

  const char* at() const { return p_; }
  bool atEnd() const { return p_ == end_; }
  bool next(char c) const { return p_ < end_ && *p_ == c; }
  void skip() { ++p_; }

  void space() { p_ = pastSpace(p_, end_); }

  // A string at '"'; *escapes tells whether it held an escape.
  bool string(bool* escapes) {
    const char* p = jsonscan::pastPlain(p_ + 1, end_);
    if (p < end_ && *p == '"') {
      p_ = p + 1;
      if (escapes != nullptr) *escapes = false;
      return true;
    }
    p = escapedRest(p, end_, escapes);
    if (p == nullptr) return false;
    p_ = p;
    return true;
  }

  // The rest of a string from p, its first byte that is not plain: past the closing quote, or
  // null. Static, so that the scanner's position can stay in a register where string() is
  // inlined.
  [[gnu::noinline]] static const char* escapedRest(const char* p, const char* end, bool* escapes) {
    bool any = false;
    while (p < end) {
      p = jsonscan::pastPlain(p, end);
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (escapes != nullptr) *escapes = any;
        return p + 1;
      }
      if (c != '\\') return nullptr;  // a control byte, or one that is not ASCII
      any = true;
      if (end - p < 2) return nullptr;
      char e = p[1];
      if (e == 'u') {
        if (end - p < 6) return nullptr;
        unsigned code = 0;
        for (int i = 2; i < 6; ++i) {
          char h = p[i];
          unsigned d;
          if (h >= '0' && h <= '9') {
            d = static_cast<unsigned>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            d = static_cast<unsigned>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            d = static_cast<unsigned>(h - 'A' + 10);
          } else {
            return nullptr;
          }
          code = code * 16 + d;
        }
        if (code >= 0xD800 && code <= 0xDFFF) return nullptr;  // pairs are left to the parser
        p += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return nullptr;
      }
      p += 2;
    }
    return nullptr;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?, without an exponent.
  bool number() {
    if (next('-')) ++p_;
    if (next('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (next('.')) {
      ++p_;
      if (!digits()) return false;
    }
    return !(next('e') || next('E'));
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Any value, its containers opened at depth + 1. Nested containers are followed with a stack
  // of bits, one call for the whole value rather than one a container.
  bool value(int depth) {
    static_assert(kMaxScanDepth <= 64, "one bit a level");
    uint64_t objects = 0;  // bit i: the container opened i-th below this value is an object
    int level = 0;         // containers open
    for (;;) {
      // At a value.
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + level + 1 > kMaxScanDepth) return false;
        ++p_;
        space();
        if (next(c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          const uint64_t bit = uint64_t{1} << level;
          ++level;
          if (c == '{') {
            objects |= bit;
            if (!name()) return false;
          } else {
            objects &= ~bit;
          }
          continue;
        }
      } else if (!scalar(c)) {
        return false;
      }
      // Past a value: the next one of the innermost container, or its close.
      for (;;) {
        if (level == 0) return true;
        const bool object = (objects >> (level - 1)) & 1;
        space();
        if (next(',')) {
          ++p_;
          space();
          if (object && !name()) return false;
          break;
        }
        if (!next(object ? '}' : ']')) return false;
        ++p_;
        --level;
      }
    }
  }

 private:
  bool scalar(char c) {
    switch (c) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // A member's name and its colon, with the scanner at the value.
  bool name() {
    if (!next('"') || !string(nullptr)) return false;
    space();
    if (!next(':')) return false;
    ++p_;
    space();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

[[gnu::always_inline]] inline void JsonPull::space() { p_ = pastSpace(p_, end_); }

bool JsonPull::null() {
  if (!next('n')) return false;
  Scanner s(p_, end_);
  if (!s.literal("null")) return fail();
  p_ = s.at();
  return true;
}

bool JsonPull::enter(char open) {
  if (!next(open) || ++depth_ > kMaxScanDepth) return fail();
  ++p_;
  fresh_ = true;
  return true;
}

[[gnu::always_inline]] inline bool JsonPull::entry(char close) {
  if (failed_) return false;
  space();
  if (p_ == end_) return fail();
  if (*p_ == close) {
    ++p_;
    --depth_;
    fresh_ = false;
    return false;
  }
  if (!fresh_) {
    if (*p_ != ',') return fail();
    ++p_;
    space();
  }
  fresh_ = false;
  return true;
}

bool JsonPull::member(std::string_view& name) {
  if (!entry('}')) return false;
  if (p_ == end_ || *p_ != '"') return fail();
  Scanner s(p_, end_);
  bool escapes = false;
  if (!s.string(&escapes) || escapes) return fail();
  name = std::string_view(p_ + 1, static_cast<size_t>(s.at() - p_) - 2);
  p_ = s.at();
  if (!next(':')) return fail();
  ++p_;
  space();
  return true;
}

bool JsonPull::element() { return entry(']'); }

namespace {

unsigned hexDigit(char h) {
  if (h >= '0' && h <= '9') return static_cast<unsigned>(h - '0');
  if (h >= 'a' && h <= 'f') return static_cast<unsigned>(h - 'a' + 10);
  return static_cast<unsigned>(h - 'A' + 10);
}

// The text of a string the scanner accepted (between its quotes), escapes decoded as the full
// parser does: \u as UTF-8 (the scanner let no surrogate through).
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned code = 0;
        for (size_t k = 1; k <= 4; ++k) code = code * 16 + hexDigit(raw[i + k]);
        i += 4;
        utf8::append(out, static_cast<int32_t>(code));
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        break;
    }
  }
}

}  // namespace

bool JsonPull::string(std::string& out) {
  if (!next('"')) return fail();
  Scanner s(p_, end_);
  bool escapes = false;
  if (!s.string(&escapes)) return fail();
  std::string_view raw(p_ + 1, static_cast<size_t>(s.at() - p_) - 2);
  p_ = s.at();
  if (escapes) {
    // Assigned as the text is, so the string ends with the room a copy of the decoded text has.
    std::string decoded;
    unescape(raw, decoded);
    out.assign(decoded);
  } else {
    out.assign(raw);
  }
  return true;
}

bool JsonPull::integer(int64_t& out) {
  if (failed_) return false;
  space();
  Scanner s(p_, end_);
  if (p_ == end_ || !s.number()) return fail();
  std::string_view text(p_, static_cast<size_t>(s.at() - p_));
  p_ = s.at();
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  // The full parser makes a fraction, or a whole number past 64 bits, a float.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : text) {
    if (c == '.') return fail();
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return fail();
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool JsonPull::boolean(bool& out) {
  if (failed_) return false;
  space();
  Scanner s(p_, end_);
  if (s.literal("true")) {
    out = true;
  } else if (s.literal("false")) {
    out = false;
  } else {
    return fail();
  }
  p_ = s.at();
  return true;
}

bool JsonPull::skip() {
  if (failed_) return false;
  space();
  Scanner s(p_, end_);
  if (!s.value(depth_)) return fail();
  p_ = s.at();
  return true;
}

bool JsonPull::end() {
  space();
  return !failed_ && depth_ == 0 && p_ == end_;
}

}  // namespace movra
