#include "fsfilters/readonly.h"

#include <array>

namespace movra::fsfilters {

const std::vector<ReadOnlyPattern> readOnlyFilesystemPatterns = {
    {"erofs", {"erofs"}},     {"squashfs", {"squashfs", "squash-fs"}},
    {"iso9660", {"iso9660"}}, {"cdfs", {"cdfs"}},
    {"udf", {"udf"}},         {"cramfs", {"cramfs"}},
    {"romfs", {"romfs"}},
};

namespace {

// The bytes of a file system type that the kernel writes (lower-case letters, digits and
// punctuation), those that start a pattern's substring, and the substrings in one list.
struct TypeBytes {
  enum : uint8_t { kOther, kPlain, kStartsPattern };
  std::array<uint8_t, 256> cls{};
  std::vector<std::string_view> subs;
  TypeBytes() {
    for (int c = 0; c < 256; ++c) {
      bool plain =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      cls[static_cast<size_t>(c)] = plain ? kPlain : kOther;
    }
    for (const auto& row : readOnlyFilesystemPatterns) {
      for (std::string_view sub : row.Substrings) {
        if (sub.empty()) continue;
        // A pattern starting with any other byte would not be found in a plain type at all.
        cls[static_cast<unsigned char>(sub[0])] = kStartsPattern;
        subs.push_back(sub);
      }
    }
  }
};
const TypeBytes kTypeBytes;  // after the patterns it is made from

// Length of the Unicode white space character (UTF-8) at the start of s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;  // every wide space starts with a byte of 0xC2 or above
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

size_t spaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    size_t len = spaceAtStart(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

std::string_view trimSpaces(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

// The trimmed, lower-cased type, in buf when it fits (types are short), else in spill.
std::string_view trimAndLower(std::string_view s, char (&buf)[64], std::string& spill) {
  s = trimSpaces(s);
  char* out = buf;
  if (s.size() > sizeof buf) {
    spill.assign(s);
    out = spill.data();
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {out, s.size()};
}

// The reason of the first pattern found in the trimmed, lower-cased type t, or empty.
std::string_view imageReason(std::string_view t) {
  for (const auto& row : readOnlyFilesystemPatterns) {
    for (auto sub : row.Substrings) {
      if (t.find(sub) != std::string_view::npos) return row.Reason;
    }
  }
  return {};
}

bool fullOverlay(std::string_view t, uint64_t totalBytes, uint64_t usedBytes) {
  return totalBytes > 0 && usedBytes >= totalBytes && t.find("overlay") != std::string_view::npos;
}

}  // namespace

std::pair<std::string, bool> ReadOnlyFilesystemReason(std::string_view fsType, uint64_t totalBytes,
                                                      uint64_t usedBytes) {
  char buf[64];
  std::string spill;
  std::string_view t = trimAndLower(fsType, buf, spill);
  if (t.empty()) return {"", false};
  if (auto reason = imageReason(t); !reason.empty()) return {std::string(reason), true};
  if (fullOverlay(t, totalBytes, usedBytes)) return {"overlay", true};
  return {"", false};
}

bool IsReadOnlyImageType(std::string_view fsType) {
  // Every mount of a host comes through here, so the type is scanned once: a pattern found in
  // the type as it stands is found after trimming and lowering too (patterns hold neither
  // spaces nor capitals), and a type of the bytes the kernel writes needs neither.
  for (size_t i = 0; i < fsType.size(); ++i) {
    const uint8_t cls = kTypeBytes.cls[static_cast<unsigned char>(fsType[i])];
    if (cls == TypeBytes::kOther) {
      char buf[64];
      std::string spill;
      return !imageReason(trimAndLower(fsType, buf, spill)).empty();
    }
    if (cls == TypeBytes::kStartsPattern) {
      for (std::string_view sub : kTypeBytes.subs) {
        if (fsType.substr(i, sub.size()) == sub) return true;
      }
    }
  }
  return false;
}

bool IsFullOverlay(std::string_view fsType, uint64_t totalBytes, uint64_t usedBytes) {
  if (totalBytes == 0 || usedBytes < totalBytes) return false;
  char buf[64];
  std::string spill;
  return fullOverlay(trimAndLower(fsType, buf, spill), totalBytes, usedBytes);
}

bool ShouldIgnoreReadOnlyFilesystem(std::string_view fsType, uint64_t totalBytes,
                                    uint64_t usedBytes) {
  return IsReadOnlyImageType(fsType) || IsFullOverlay(fsType, totalBytes, usedBytes);
}

}  // namespace movra::fsfilters
