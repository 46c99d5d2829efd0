/*
 * Full paths are built in path(), which puts the trimmed root before an absolute name; proc and
 * ownProc first form the in-root name and then pass it through there.
 */
#include "hostmetrics/paths.h"

namespace movra::hostmetrics {

namespace {
std::string_view withoutTrailingSlashes(std::string_view r) {
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  return r;
}
}  // namespace

bool Paths::isOwnRoot() const { return withoutTrailingSlashes(root).empty(); }

std::string Paths::path(std::string_view absolute) const {
  if (isOwnRoot()) return std::string(absolute);
  // Trailing slashes go because absolute brings its own: "/tmp/fx/" and "/proc/stat" give
  // "/tmp/fx/proc/stat".
  return std::string(withoutTrailingSlashes(root)) + std::string(absolute);
}

std::string Paths::proc(std::string_view relative) const { return path(inRootProc(relative)); }

std::string Paths::ownProc(std::string_view relative) const {
  return path(inRootOwnProc(relative));
}

std::string Paths::inRootProc(std::string_view relative) {
  return "/proc/" + std::string(relative);
}

std::string Paths::inRootOwnProc(std::string_view relative) const {
  return inRootProc((hostInit ? "1/" : "self/") + std::string(relative));
}

Paths hostPaths(std::string_view hostRoot) {
  if (hostRoot.empty()) return Paths{};
  return Paths{std::string(hostRoot), true};
}

}  // namespace movra::hostmetrics
