/*
 * Turns a host name taken from a report into a bounded file name, adding a hash of the full name
 * whenever cleaning altered it.
 */
#include "file_name.h"

#include <cstdint>

#include <fmt/format.h>

namespace movra::receiver {
namespace {

constexpr std::size_t kMaxHostChars = 64;

bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string ReportFileName(std::string_view kind, std::string_view host) {
  std::string safe;
  for (char c : host) {
    if (safe.size() == kMaxHostChars) break;
    if (safe.empty() && c == '.') continue;
    safe.push_back(safeChar(c) ? c : '_');
  }
  // An empty host equals its empty result and becomes plain "unnamed", while ".." also cleans to
  // nothing but counts as changed, giving "unnamed-" and eight hex digits.
  const bool changed = safe != host;
  if (safe.empty()) safe = "unnamed";
  if (changed) safe += fmt::format("-{:08x}", static_cast<std::uint32_t>(fnv1a(host)));
  return fmt::format("{}-{}.json", kind, safe);
}

}  // namespace movra::receiver
