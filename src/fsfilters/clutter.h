// Mounts a host agent leaves out of the host's disks although they have a size: the engines'
// per-container mounts (each a view of the disk that holds them, whose figures the container
// report carries) and systemd's per-service credential mounts. Pure functions.
#pragma once

#include <string_view>

namespace movra::fsfilters {

// True for a mount point strictly below /var/lib/docker/, /var/lib/containers/storage/ (the
// engines' data: overlay "merged" folders, Podman's per-container shm, the storage's own bind
// mount) or /run/credentials/ (one mount per service with credentials).
bool IsPerContainerOrServiceMount(std::string_view mountpoint);

}  // namespace movra::fsfilters
