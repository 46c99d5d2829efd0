#include "fsfilters/clutter.h"

#include <array>

namespace movra::fsfilters {

bool IsPerContainerOrServiceMount(std::string_view mountpoint) {
  static constexpr std::array<std::string_view, 3> kBelow = {
      "/var/lib/docker/", "/var/lib/containers/storage/", "/run/credentials/"};
  for (std::string_view prefix : kBelow) {
    if (mountpoint.size() > prefix.size() && mountpoint.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

}  // namespace movra::fsfilters
