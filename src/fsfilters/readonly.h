// The read-only filesystem filter: image and optical filesystems, and full overlays, are left
// out of the disk inventory. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::fsfilters {

struct ReadOnlyPattern {
  std::string_view Reason;
  std::vector<std::string_view> Substrings;
};

// Checked in order; the first substring found anywhere in the (trimmed, lower-cased) type wins.
extern const std::vector<ReadOnlyPattern> readOnlyFilesystemPatterns;

// The reason ("squashfs", "overlay", ...) and whether to skip the filesystem. An overlay is
// skipped only when it is full (total > 0 and used >= total).
std::pair<std::string, bool> ReadOnlyFilesystemReason(std::string_view fsType, uint64_t totalBytes,
                                                      uint64_t usedBytes);

bool ShouldIgnoreReadOnlyFilesystem(std::string_view fsType, uint64_t totalBytes,
                                    uint64_t usedBytes);

// The two halves of ShouldIgnoreReadOnlyFilesystem: the type alone (an image or optical
// filesystem, known before its sizes are read) and a full overlay.
bool IsReadOnlyImageType(std::string_view fsType);
bool IsFullOverlay(std::string_view fsType, uint64_t totalBytes, uint64_t usedBytes);

}  // namespace movra::fsfilters
