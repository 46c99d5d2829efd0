/*
 * Builds paths by joining text, without touching the file system; proc and ownProc both go through
 * path, so the root is trimmed in one place.
 */
#include "hostmetrics/paths.h"

namespace movra::hostmetrics {

std::string Paths::path(std::string_view absolute) const {
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  // A root of "///" has shrunk to "/" here.
  if (r.empty() || r == "/") return std::string(absolute);
  return std::string(r) + std::string(absolute);
}

std::string Paths::proc(std::string_view relative) const {
  return path("/proc/" + std::string(relative));
}

std::string Paths::ownProc(std::string_view relative) const {
  return proc((hostInit ? "1/" : "self/") + std::string(relative));
}

Paths hostPaths(std::string_view hostRoot) {
  if (hostRoot.empty()) return Paths{};
  return Paths{std::string(hostRoot), true};
}

}  // namespace movra::hostmetrics
