/*
 * One pass over the partition list sorts mounts into two groups: ordinary ones become Disk entries
 * at once, ZFS datasets are set aside. After the loop summarizeZFSPools turns the datasets into
 * pool entries, which join the others before a final sort by mount point.
 */
#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "fsfilters/readonly.h"
#include "hostmetrics/collector_internal.h"
#include "hostmetrics/source.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {

using agents::host::Disk;

std::vector<Disk> collectDisks(const Context& ctx) {
  auto parts = diskPartitions(ctx, true);
  if (!parts.ok()) return {};

  std::vector<Disk> disks;
  std::vector<zfsDatasetUsage> datasets;
  std::unordered_set<std::string> seen;
  for (const auto& p : *parts) {
    if (p.Mountpoint.empty()) continue;
    // Claimed before the usage is read: the first listing of a mount point decides for all.
    if (!seen.insert(p.Mountpoint).second) continue;
    auto usage = diskUsage(ctx, p.Mountpoint);
    // A failed read or a zero size drops this mount and the loop goes on.
    if (!usage.ok() || usage->Total == 0) continue;

    if (equalFold(p.Fstype, "zfs") || equalFold(p.Fstype, "fuse.zfs")) {
      std::string pool = zfsPoolFromDevice(p.Device);
      // Without a pool name the dataset is left out, not listed as an ordinary disk.
      if (pool.empty()) continue;
      // Filtered before it is stored, so an ignored dataset never reaches the pool summary.
      if (fsfilters::ShouldIgnoreReadOnlyFilesystem(p.Fstype, usage->Total, usage->Used)) continue;
      datasets.push_back({pool, p.Device, p.Mountpoint, usage->Total, usage->Used, usage->Free});
      continue;
    }
    if (fsfilters::ShouldIgnoreReadOnlyFilesystem(p.Fstype, usage->Total, usage->Used)) continue;
    Disk d;
    d.Device = p.Device;
    d.Mountpoint = p.Mountpoint;
    d.Filesystem = p.Fstype;
    d.Type = p.Fstype;
    d.TotalBytes = static_cast<int64_t>(usage->Total);
    d.UsedBytes = static_cast<int64_t>(usage->Used);
    d.FreeBytes = static_cast<int64_t>(usage->Free);
    d.Usage = usage->UsedPercent;
    disks.push_back(std::move(d));
  }

  // Has to wait for the loop, as datasets of one pool may be spread over the listing.
  auto pools = summarizeZFSPools(ctx, datasets);
  disks.insert(disks.end(), pools.begin(), pools.end());
  std::sort(disks.begin(), disks.end(),
            [](const Disk& a, const Disk& b) { return a.Mountpoint < b.Mountpoint; });
  return disks;
}

}  // namespace movra::hostmetrics
