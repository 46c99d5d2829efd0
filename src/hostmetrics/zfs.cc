/*
 * Turns mounted ZFS datasets into one disk entry per pool. summarizeZFSPools reduces the datasets
 * to pool names, the largest dataset and one mount point per pool, then asks the source's
 * queryZpoolStats for pool figures. A non-empty answer goes through disksFromZpoolStats, pool by
 * pool; otherwise fallbackZFSDisks works from the largest datasets alone. fetchZpoolStats runs the
 * command and hands its output to parseZpoolList. No state is kept between calls.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/strings.h"
#include "base/subprocess.h"
#include "hostmetrics/collector.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {

using agents::host::Disk;

std::string zfsPoolFromDevice(std::string_view device) {
  std::string_view d = trimSpaceView(device);
  // Without a slash, find gives npos and substr takes the whole text. A device that starts with a
  // slash gives "", which the functions below skip as no pool.
  return std::string(d.substr(0, d.find('/')));
}

bool isValidZpoolName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZpoolNameBytes) return false;
  // The cast matters: isalpha and isalnum are undefined for a negative char, which a byte of 0x80
  // or more can be.
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
              c == ':' || c == ' ';
    if (!ok) return false;
  }
  // Words of the vdev grammar, and the c[0-9] device prefix, cannot name a pool.
  for (std::string_view reserved : {"mirror", "raidz", "draid", "spare"}) {
    // rfind from position 0 can match only at the start, so this is a prefix test: "mirror1" is
    // refused, "mymirror" is not.
    if (name.rfind(reserved, 0) == 0) return false;
  }
  if (name == "log") return false;
  return !(name.size() >= 2 && name[0] == 'c' && name[1] >= '0' && name[1] <= '9');
}

std::vector<std::string> uniqueZFSPools(const std::vector<zfsDatasetUsage>& datasets) {
  // The set drops repeats and sorts, which also fixes the order of the disks built from this list.
  std::set<std::string> pools;
  for (const auto& d : datasets) {
    if (!d.Pool.empty()) pools.insert(d.Pool);
  }
  return {pools.begin(), pools.end()};
}

std::map<std::string, zfsDatasetUsage> bestZFSPoolDatasets(
    const std::vector<zfsDatasetUsage>& datasets) {
  std::map<std::string, zfsDatasetUsage> best;
  for (const auto& d : datasets) {
    if (d.Pool.empty()) continue;
    // The whole dataset is kept, so a pool's total, used and free figures come from the same
    // dataset and are not mixed.
    auto it = best.find(d.Pool);
    if (it == best.end()) {
      best.emplace(d.Pool, d);
    } else if (d.Total > it->second.Total) {
      it->second = d;
    }
  }
  return best;
}

int zfsMountpointScore(const zfsDatasetUsage& d) {
  // A name without a slash is the pool itself, and 0 beats any mount point, however deep. An empty
  // dataset name does not count as a root and is scored by its mount point.
  if (!d.Dataset.empty() && d.Dataset.find('/') == std::string::npos) return 0;
  std::string_view m = d.Mountpoint;
  while (!m.empty() && m.front() == '/') m.remove_prefix(1);
  while (!m.empty() && m.back() == '/') m.remove_suffix(1);
  if (m.empty()) return 1;
  // Inner slashes plus one: "/var/lib" is trimmed to "var/lib", holds one slash and scores 2.
  return static_cast<int>(std::count(m.begin(), m.end(), '/')) + 1;
}

std::map<std::string, std::string> bestZFSMountpoints(
    const std::vector<zfsDatasetUsage>& datasets) {
  std::map<std::string, std::pair<int, std::string>> best;  // pool -> (score, mount point)
  for (const auto& d : datasets) {
    // A pool whose datasets all lack a mount point is therefore absent from the result;
    // poolMountpoint supplies a name for it.
    if (d.Pool.empty() || d.Mountpoint.empty()) continue;
    int score = zfsMountpointScore(d);
    auto it = best.find(d.Pool);
    if (it == best.end() || score < it->second.first) best[d.Pool] = {score, d.Mountpoint};
  }
  std::map<std::string, std::string> out;
  for (auto& [pool, entry] : best) out.emplace(pool, std::move(entry.second));
  return out;
}

namespace {

constexpr size_t kMaxZpoolLine = 64 * 1024;

bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text must be digits: "1T" stops at the T and is refused, though out already holds 1
  // by then. A sign or a number beyond 64 bits fails too.
  return ec == std::errc() && end == s.data() + s.size();
}

std::string poolMountpoint(const std::string& pool,
                           const std::map<std::string, std::string>& mountpoints) {
  if (auto it = mountpoints.find(pool); it != mountpoints.end()) return it->second;
  return "zpool:" + pool;
}

Disk poolDisk(const std::string& pool, std::string mountpoint, uint64_t total, uint64_t used,
              uint64_t free) {
  Disk d;
  d.Device = pool;
  d.Mountpoint = std::move(mountpoint);
  d.Filesystem = "zfs";
  d.Type = "zfs";
  d.TotalBytes = static_cast<int64_t>(total);
  d.UsedBytes = static_cast<int64_t>(used);
  d.FreeBytes = static_cast<int64_t>(free);
  // Allocated can exceed size: 150 of 100 is held at 100.
  d.Usage = clampPercent(calculatePercent(total, used));
  return d;
}

}  // namespace

Result<ZpoolTable> parseZpoolList(std::string_view output) {
  ZpoolTable table;
  Error readErr;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Moves past the line before any continue below, so a skipped line cannot be read again. A
    // last line without a newline leaves the rest empty and ends the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxZpoolLine) {
      // An overlong line ends the reading, and its error wins over rows already stored.
      readErr = Error::New("read zpool output: line longer than 65536 bytes");
      break;
    }
    line = trimSpaceView(line);
    if (line.empty()) continue;
    // Splitting on tabs alone keeps a pool name with spaces, such as "my pool", in one field.
    // Fields past the fourth are ignored.
    std::vector<std::string> fields = split(line, "\t");
    if (fields.size() < 4) continue;
    zpoolStats s;
    if (!parseU64(fields[1], s.Size) || !parseU64(fields[2], s.Alloc) ||
        !parseU64(fields[3], s.Free)) {
      continue;
    }
    // A repeated name replaces the earlier row.
    table[fields[0]] = s;
  }
  if (!readErr.ok()) return readErr;
  if (table.empty()) return Error::New("zpool list returned no usable data");
  return table;
}

Result<ZpoolTable> fetchZpoolStats(const Context& ctx, const std::vector<std::string>& pools) {
  // A pool name comes from a mount's device text, which any FUSE mount can set: only real pool
  // names are asked for, and after "--" so that none is taken for an option.
  std::vector<std::string> args = {"list", "-Hp", "-o", "name,size,allocated,free", "--"};
  for (const std::string& p : pools) {
    if (isValidZpoolName(p)) args.push_back(p);
  }
  // A valid name starts with a letter, so "--" is last only when no name passed. Without names the
  // command would list every pool on the host.
  if (args.back() == "--") return ZpoolTable{};
  auto path = lookPath("zpool");
  if (!path.ok()) return path.error();
  auto r = runCommand(ctx, *path, args);
  if (!r.ok()) return Error::wrap("zpool list", r.error());
  if (!r->success()) return Error::New("zpool list: " + describeExit(*r));
  return parseZpoolList(r->output);
}

std::vector<Disk> disksFromZpoolStats(const std::vector<std::string>& pools,
                                      const ZpoolTable& stats,
                                      const std::map<std::string, std::string>& mountpoints,
                                      const std::map<std::string, zfsDatasetUsage>& best) {
  std::vector<Disk> out;
  // The loop follows pools, not stats, so rows for pools that were not asked for are ignored.
  for (const auto& pool : pools) {
    std::string mountpoint = poolMountpoint(pool, mountpoints);
    // A reported size of 0 counts as no answer and falls to the dataset; if that is 0 as well, the
    // pool gets no entry.
    if (auto s = stats.find(pool); s != stats.end() && s->second.Size > 0) {
      out.push_back(poolDisk(pool, mountpoint, s->second.Size, s->second.Alloc, s->second.Free));
    } else if (auto b = best.find(pool); b != best.end() && b->second.Total > 0) {
      out.push_back(poolDisk(pool, mountpoint, b->second.Total, b->second.Used, b->second.Free));
    }
  }
  return out;
}

std::vector<Disk> fallbackZFSDisks(const std::map<std::string, zfsDatasetUsage>& best,
                                   const std::map<std::string, std::string>& mountpoints) {
  std::vector<Disk> out;
  for (const auto& [pool, d] : best) {  // std::map: ascending by name
    if (d.Total == 0) continue;
    out.push_back(poolDisk(pool, poolMountpoint(pool, mountpoints), d.Total, d.Used, d.Free));
  }
  return out;
}

std::vector<Disk> summarizeZFSPools(const Source& source, const Context& ctx,
                                    const std::vector<zfsDatasetUsage>& datasets,
                                    std::vector<PartFailure>* failures) {
  if (datasets.empty()) return {};
  std::vector<std::string> pools = uniqueZFSPools(datasets);
  if (pools.empty()) return {};
  auto best = bestZFSPoolDatasets(datasets);
  auto mountpoints = bestZFSMountpoints(datasets);
  auto stats = source.queryZpoolStats(ctx, pools);
  if (!stats.ok() && failures) failures->push_back({"zfs pools", stats.error()});
  // An empty table without an error also falls back, and adds nothing to failures.
  if (stats.ok() && !stats->empty()) return disksFromZpoolStats(pools, *stats, mountpoints, best);
  return fallbackZFSDisks(best, mountpoints);
}

}  // namespace movra::hostmetrics
