#include "fsfilters/clutter.h"

#include <array>

namespace movra::fsfilters {

bool IsPerContainerOrServiceMount(std::string_view mountpoint) {
  static constexpr std::array<std::string_view, 3> kBelow = {
      "/var/lib/docker/", "/var/lib/containers/storage/", "/run/credentials/"};
  for (std::string_view prefix : kBelow) {
    // The second byte first: every mount of a host is asked, and few begin like these.
    if (mountpoint.size() > prefix.size() && mountpoint[1] == prefix[1] &&
        mountpoint.substr(0, prefix.size()) == prefix) {
      return true;
    }
  }
  return false;
}

}  // namespace movra::fsfilters
