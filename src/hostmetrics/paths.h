// Where the host's files are: absolute paths joined under a root passed as a value, so tests
// point readers at a fixture tree and an agent in a container reads the host mounted into it.
#pragma once

#include <string>
#include <string_view>

namespace movra::hostmetrics {

// Paths{"/tmp/fx"}.proc("stat") is "/tmp/fx/proc/stat". The default root "/" gives the paths
// unchanged.
//
// hostInit is set when the root is a host's root file system mounted into the agent's
// container: the files that differ per namespace (mounts, interface counters) are then those of
// the host's init process, not the agent's own.
//
// The readers open files by the host's own name under the root (readInRoot in source_linux.h),
// so that the host's symlinks resolve on the host: inRootProc and inRootOwnProc are those
// names, path() of them the full paths that messages show.
struct Paths {
  std::string root = "/";
  bool hostInit = false;
  // Whether root is the agent's own ("/", "" or only slashes): paths are then unchanged.
  bool isOwnRoot() const;
  std::string path(std::string_view absolute) const;
  std::string proc(std::string_view relative) const;
  // <root>/proc/self/<relative>, or <root>/proc/1/<relative> under hostInit.
  std::string ownProc(std::string_view relative) const;

  // "/proc/<relative>".
  static std::string inRootProc(std::string_view relative);
  // "/proc/self/<relative>", or "/proc/1/<relative>" under hostInit.
  std::string inRootOwnProc(std::string_view relative) const;
};

// The paths of a host whose root is mounted at hostRoot; empty is the agent's own host.
Paths hostPaths(std::string_view hostRoot);

}  // namespace movra::hostmetrics
