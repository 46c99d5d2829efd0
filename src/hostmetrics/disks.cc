#include <algorithm>
#include <deque>
#include <string_view>

#include "base/strings.h"
#include "fsfilters/clutter.h"
#include "fsfilters/readonly.h"
#include "hostmetrics/collector_internal.h"
#include "hostmetrics/source.h"
#include "hostmetrics/view_set.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {

using agents::host::Disk;

namespace {

// What makes two mounts the same disk, as df counts them: the file system's device. Btrfs
// subvolumes share one device number yet are mounted as disks of their own (/ and /home), so
// there the mounted folder counts too. Empty when the source gives no device number. A btrfs
// identity is made in joined, whose elements stay where they are as it grows.
std::string_view diskIdentity(const Partition& p, std::deque<std::string>& joined) {
  if (p.DeviceID.empty()) return {};
  if (!equalFold(p.Fstype, "btrfs")) return p.DeviceID;
  return joined.emplace_back(p.DeviceID).append(" ").append(p.Root);
}

// Kernel file systems whose statfs always counts zero blocks: never a disk, so not asked. (Not
// efivarfs or hugetlbfs, which may count the space they hold.)
bool countsNoBlocks(std::string_view fstype) {
  static const NameList kNone = {"proc",    "sysfs",       "cgroup",     "cgroup2",
                                 "nsfs",    "devpts",      "mqueue",     "debugfs",
                                 "tracefs", "bpf",         "securityfs", "configfs",
                                 "fusectl", "binfmt_misc", "selinuxfs",  "pstore"};
  return kNone.contains(fstype);
}

}  // namespace

std::vector<Disk> collectDisks(const Source& source, const Context& ctx,
                               std::vector<PartFailure>* failures) {
  auto parts = source.diskPartitions(ctx, true);
  if (!parts.ok()) {
    if (failures) failures->push_back({"disk partitions", parts.error()});
    return {};
  }

  // The mounts reported, by their place in the listing, with their usage and the mount point's
  // text made to ask for it: the records are made once their order is known.
  struct Kept {
    size_t part;
    UsageStats usage;
    std::string mountpoint;
  };
  std::vector<Kept> kept;
  std::vector<zfsDatasetUsage> datasets;
  // Views of the listing's mount points, which the listing holds.
  ViewSet seen(parts->size());
  // Devices already listed: a bind mount of one (/run/netns, a storage folder bound onto
  // itself) is the same disk again, and a server adding disks up would count it twice.
  ViewSet listed(parts->size());
  std::deque<std::string> joined;
  for (size_t i = 0; i < parts->size(); ++i) {
    const Partition& p = (*parts)[i];
    if (p.Mountpoint.empty()) continue;
    // Claimed before the usage is read: the first listing of a mount point decides for all.
    if (!seen.insert(p.Mountpoint)) continue;
    // The container report carries these; each is a copy of the figures of the disk below.
    if (fsfilters::IsPerContainerOrServiceMount(p.Mountpoint)) continue;
    const std::string_view identity = diskIdentity(p, joined);
    if (!identity.empty() && listed.contains(identity)) continue;
    // Image types are left out whatever their size, and some kernel types have none: no need
    // to ask.
    if (countsNoBlocks(p.Fstype) || fsfilters::IsReadOnlyImageType(p.Fstype)) continue;
    std::string mountpoint(p.Mountpoint);
    auto usage = source.diskUsage(ctx, mountpoint);
    if (!usage.ok() && failures) failures->push_back({"disk usage " + mountpoint, usage.error()});
    if (!usage.ok() || usage->Total == 0) continue;
    if (fsfilters::IsFullOverlay(p.Fstype, usage->Total, usage->Used)) continue;

    if (equalFold(p.Fstype, "zfs") || equalFold(p.Fstype, "fuse.zfs")) {
      std::string pool = zfsPoolFromDevice(p.Device);
      if (pool.empty()) continue;
      datasets.push_back({std::move(pool), std::string(p.Device), std::move(mountpoint),
                          usage->Total, usage->Used, usage->Free});
      if (!identity.empty()) listed.insert(identity);
      continue;
    }
    kept.push_back({i, *usage, std::move(mountpoint)});
    if (!identity.empty()) listed.insert(identity);
  }

  auto pools = summarizeZFSPools(source, ctx, datasets, failures);
  // The same sort as of the records themselves, on what they are sorted by: indices into
  // kept, then the pools.
  auto mountpoint = [&](size_t k) -> const std::string& {
    return k < kept.size() ? kept[k].mountpoint : pools[k - kept.size()].Mountpoint;
  };
  std::vector<size_t> order(kept.size() + pools.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return mountpoint(a) < mountpoint(b); });

  std::vector<Disk> disks;
  disks.reserve(order.size());
  for (size_t k : order) {
    if (k >= kept.size()) {
      disks.push_back(std::move(pools[k - kept.size()]));
      continue;
    }
    const Partition& p = (*parts)[kept[k].part];
    const UsageStats& usage = kept[k].usage;
    Disk& d = disks.emplace_back();
    d.Filesystem = std::string(p.Fstype);
    d.Type = d.Filesystem;
    d.Device = std::string(p.Device);
    d.Mountpoint = std::move(kept[k].mountpoint);
    d.TotalBytes = static_cast<int64_t>(usage.Total);
    d.UsedBytes = static_cast<int64_t>(usage.Used);
    d.FreeBytes = static_cast<int64_t>(usage.Free);
    d.Usage = usage.UsedPercent;
  }
  return disks;
}

}  // namespace movra::hostmetrics
