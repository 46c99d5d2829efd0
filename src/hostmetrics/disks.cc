#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/strings.h"
#include "fsfilters/clutter.h"
#include "fsfilters/readonly.h"
#include "hostmetrics/collector_internal.h"
#include "hostmetrics/source.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {

using agents::host::Disk;

namespace {

// What makes two mounts the same disk, as df counts them: the file system's device. Btrfs
// subvolumes share one device number yet are mounted as disks of their own (/ and /home), so
// there the mounted folder counts too. None when the source gives no device number.
std::optional<std::string> diskIdentity(const Partition& p) {
  if (p.DeviceID.empty()) return std::nullopt;
  if (equalFold(p.Fstype, "btrfs")) return p.DeviceID + " " + p.Root;
  return p.DeviceID;
}

}  // namespace

std::vector<Disk> collectDisks(const Source& source, const Context& ctx,
                               std::vector<PartFailure>* failures) {
  auto parts = source.diskPartitions(ctx, true);
  if (!parts.ok()) {
    if (failures) failures->push_back({"disk partitions", parts.error()});
    return {};
  }

  std::vector<Disk> disks;
  std::vector<zfsDatasetUsage> datasets;
  std::unordered_set<std::string> seen;
  // Devices already listed: a bind mount of one (/run/netns, a storage folder bound onto
  // itself) is the same disk again, and a server adding disks up would count it twice.
  std::unordered_set<std::string> listed;
  for (const auto& p : *parts) {
    if (p.Mountpoint.empty()) continue;
    // Claimed before the usage is read: the first listing of a mount point decides for all.
    if (!seen.insert(p.Mountpoint).second) continue;
    // The container report carries these; each is a copy of the figures of the disk below.
    if (fsfilters::IsPerContainerOrServiceMount(p.Mountpoint)) continue;
    std::optional<std::string> identity = diskIdentity(p);
    if (identity && listed.count(*identity)) continue;
    auto usage = source.diskUsage(ctx, p.Mountpoint);
    if (!usage.ok() && failures) failures->push_back({"disk usage " + p.Mountpoint, usage.error()});
    if (!usage.ok() || usage->Total == 0) continue;

    if (equalFold(p.Fstype, "zfs") || equalFold(p.Fstype, "fuse.zfs")) {
      std::string pool = zfsPoolFromDevice(p.Device);
      if (pool.empty()) continue;
      if (fsfilters::ShouldIgnoreReadOnlyFilesystem(p.Fstype, usage->Total, usage->Used)) continue;
      datasets.push_back({pool, p.Device, p.Mountpoint, usage->Total, usage->Used, usage->Free});
      if (identity) listed.insert(*identity);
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
    if (identity) listed.insert(*identity);
  }

  auto pools = summarizeZFSPools(source, ctx, datasets);
  disks.insert(disks.end(), pools.begin(), pools.end());
  std::sort(disks.begin(), disks.end(),
            [](const Disk& a, const Disk& b) { return a.Mountpoint < b.Mountpoint; });
  return disks;
}

}  // namespace movra::hostmetrics
