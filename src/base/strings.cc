/*
 * Text helpers built around a small UTF-8 codec, with no state kept between calls. decode and
 * decodeLast read one character from either end of a view; trimSpaceView uses both to peel off
 * white space, and quote uses decode to choose between copying and escaping. Bad bytes are
 * reported as code -1 with size 1, so that a loop over mixed data can still move on by one byte.
 * Case folding touches ASCII letters alone. Functions that return a view point into the caller's
 * text, which must outlive the result.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8_internal.h"

namespace movra {

namespace utf8 {

// The first byte fixes the length, and its low bits come first in the code: E2 82 AC gives 0x2000
// | 0x80 | 0x2C, which is U+20AC. Size 0 is returned for empty input alone.
Rune decode(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (n == 0) return {0, 0};
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could start only overlong two-byte forms, so they fall through to the invalid case,
  // as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return {-1, 1};
    unsigned char b1 = p[1];
    // Reject overlong forms (E0 80..9F) and UTF-16 surrogates (ED A0..BF).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2)) return {-1, 1};
    return {static_cast<int32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return {-1, 1};
    unsigned char b1 = p[1];
    // F0 needs a second byte from 90 up, as less would be overlong; F4 stops at 8F because the
    // last code point is U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return {-1, 1};
    return {static_cast<int32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                 (p[3] & 0x3F)),
            4};
  }
  return {-1, 1};
}

// Decodes the last rune of s; {-1, 1} when the tail is not a valid sequence.
Rune decodeLast(std::string_view s) {
  if (s.empty()) return {0, 0};
  size_t start = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = decode(s.substr(start));
  // The sequence must end exactly at the end of s: for C3 A9 80 the scan goes back to C3, whose
  // two bytes leave the 80 over, so the tail is invalid.
  if (r.size > 0 && start + static_cast<size_t>(r.size) == s.size() && r.code >= 0) return r;
  return {-1, 1};
}

// Checks nothing: code must be a Unicode scalar value, as a surrogate would come out as three
// bytes that decode rejects.
void append(std::string& out, int32_t code) {
  auto c = static_cast<uint32_t>(code);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace utf8

namespace {

bool isSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Non-ASCII code points that print nothing visible: C1 controls, the spacing and line
// separators, and the common format characters (soft hyphen, zero-width, bidi, BOM).
bool isPrintableRune(int32_t r) {
  // Control characters pass too, because quote escapes those before it asks.
  if (r < 0x80) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r != ' ' && isSpaceRune(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) {
    return false;
  }
  return true;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string_view trimSpaceView(std::string_view s) {
  // An ASCII byte is its own code point: decoded only when it is not one (the usual case, a
  // word at each end, costs two comparisons).
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!isSpaceRune(c)) break;
      s.remove_prefix(1);
      continue;
    }
    utf8::Rune r = utf8::decode(s);
    if (r.code < 0 || !isSpaceRune(r.code)) break;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    // A byte below 0x80 is never part of a longer UTF-8 sequence, so it can be judged alone from
    // the back as well.
    if (c < 0x80) {
      if (!isSpaceRune(c)) break;
      s.remove_suffix(1);
      continue;
    }
    utf8::Rune r = utf8::decodeLast(s);
    if (r.code < 0 || !isSpaceRune(r.code)) break;
    s.remove_suffix(static_cast<size_t>(r.size));
  }
  return s;
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string clipText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[cut] is the first byte dropped; it exists because s is longer than max. With max 4, "abcéd"
  // (6 bytes) has the second byte of é there, so cut becomes 3 and the result is "abc... [3 more
  // bytes]". The marker comes on top of max.
  size_t cut = max;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}{}{} more bytes]", s.substr(0, cut), kClipMarker, s.size() - cut);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// An empty needle is found in any haystack, even an empty one. The cost can grow with the product
// of both lengths.
bool containsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    // No separator: one piece per byte would surprise callers; keep the whole text.
    parts.emplace_back(s);
    return parts;
  }
  // Empty pieces are kept: "a::b" split at ":" gives "a", "" and "b", and a separator at the end
  // adds an empty last piece, so join with the same sep restores the text.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hexByte = [&](unsigned char b) {
    out.append("\\x");
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  };
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    // Only the one bad byte is escaped; decoding starts afresh at the next, so valid text after it
    // stays readable.
    if (r.code < 0) {
      hexByte(static_cast<unsigned char>(s[0]));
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
      case '\a':
        out.append("\\a");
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
      case '\v':
        out.append("\\v");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          hexByte(static_cast<unsigned char>(c));
        } else if (!isPrintableRune(c)) {
          out.append(c < 0x10000 ? "\\u" : "\\U");
          for (int shift = c < 0x10000 ? 12 : 28; shift >= 0; shift -= 4) {
            out.push_back(kHex[(c >> shift) & 0xF]);
          }
        } else {
          out.append(s.substr(0, static_cast<size_t>(r.size)));
        }
    }
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  out.push_back('"');
  return out;
}

}  // namespace movra
