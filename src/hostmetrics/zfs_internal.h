// ZFS pool summary: mounted datasets become one disk entry per pool. Declared for tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/host/metrics.h"
#include "base/context.h"
#include "base/result.h"
#include "hostmetrics/collector_internal.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

// One entry per pool, figures from queryZpoolStats or, failing that, from the pool's largest
// dataset. Never fails; when queryZpoolStats does, its error is added to failures ("zfs pools")
// when given.
std::vector<agents::host::Disk> summarizeZFSPools(const Source& source, const Context& ctx,
                                                  const std::vector<zfsDatasetUsage>& datasets,
                                                  std::vector<PartFailure>* failures = nullptr);

// The text before the first "/" of the trimmed device ("tank/home" gives "tank").
std::string zfsPoolFromDevice(std::string_view device);

// What zpool accepts as a pool name: a letter first, then letters, digits and "_-.: ", at most
// 255 bytes, and none of the vdev words (mirror*, raidz*, draid*, spare*, log) or c[0-9]*.
inline constexpr size_t kMaxZpoolNameBytes = 255;
bool isValidZpoolName(std::string_view name);

// Distinct non-empty pool names, ascending.
std::vector<std::string> uniqueZFSPools(const std::vector<zfsDatasetUsage>& datasets);
// Pool -> dataset with the largest Total (first listed wins a tie).
std::map<std::string, zfsDatasetUsage> bestZFSPoolDatasets(
    const std::vector<zfsDatasetUsage>& datasets);
// Pool -> mount point of its lowest-scoring dataset (first listed wins a tie).
std::map<std::string, std::string> bestZFSMountpoints(const std::vector<zfsDatasetUsage>& datasets);
// 0 for a pool's root dataset, else the number of path components of the mount point (/ is 1).
int zfsMountpointScore(const zfsDatasetUsage& d);

// Runs `zpool list -Hp -o name,size,allocated,free -- <pools...>` for the valid pool names
// (killed when ctx ends). No valid pool: no command, an empty table and no error.
Result<ZpoolTable> fetchZpoolStats(const Context& ctx, const std::vector<std::string>& pools);
// Tab-separated name, size, allocated, free per line; other lines are skipped. Errors: a line
// over 64 KiB, or no usable line ("zpool list returned no usable data").
Result<ZpoolTable> parseZpoolList(std::string_view output);

std::vector<agents::host::Disk> disksFromZpoolStats(
    const std::vector<std::string>& pools, const ZpoolTable& stats,
    const std::map<std::string, std::string>& mountpoints,
    const std::map<std::string, zfsDatasetUsage>& best);
std::vector<agents::host::Disk> fallbackZFSDisks(
    const std::map<std::string, zfsDatasetUsage>& best,
    const std::map<std::string, std::string>& mountpoints);

}  // namespace movra::hostmetrics
