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

std::string trimAndLower(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::pair<std::string, bool> ReadOnlyFilesystemReason(std::string_view fsType, uint64_t totalBytes,
                                                      uint64_t usedBytes) {
  std::string t = trimAndLower(fsType);
  if (t.empty()) return {"", false};
  for (const auto& row : readOnlyFilesystemPatterns) {
    for (auto sub : row.Substrings) {
      if (t.find(sub) != std::string::npos) return {std::string(row.Reason), true};
    }
  }
  if (t.find("overlay") != std::string::npos && totalBytes > 0 && usedBytes >= totalBytes) {
    return {"overlay", true};
  }
  return {"", false};
}

bool ShouldIgnoreReadOnlyFilesystem(std::string_view fsType, uint64_t totalBytes,
                                    uint64_t usedBytes) {
  return ReadOnlyFilesystemReason(fsType, totalBytes, usedBytes).second;
}

}  // namespace movra::fsfilters
