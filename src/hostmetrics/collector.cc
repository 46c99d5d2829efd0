/*
 * Collect fills a Snapshot step by step through the source calls, handing one derived context to
 * them all. CPU count, CPU usage and load come first and may fail without harm; a failed memory
 * read then ends the call before disks and network are read. collectNetwork joins two source lists
 * by interface name, treating the byte counters as optional.
 */
#include "hostmetrics/collector.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/strings.h"
#include "hostmetrics/collector_internal.h"

namespace movra::hostmetrics {

using agents::host::NetworkInterface;
using namespace std::chrono_literals;

Result<double> collectCPUUsage(const Context& ctx) {
  // With false the source gives one combined value, so front() is the whole answer.
  auto r = cpuPercent(ctx, 1s, false);
  if (!r.ok()) return r.error();
  if (r->empty()) return 0.0;
  return clampPercent(r->front());
}

bool isLoopback(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::string& f) { return equalFold(f, "loopback"); });
}

std::vector<NetworkInterface> collectNetwork(const Context& ctx) {
  auto ifaces = netInterfaces(ctx);
  if (!ifaces.ok()) return {};

  std::unordered_map<std::string, InterfaceCounters> counters;
  if (auto c = netIOCounters(ctx, true); c.ok()) {
    // Assignment by name lets a repeated entry replace the earlier one.
    for (auto& entry : *c) counters[entry.Name] = entry;
  }

  std::vector<NetworkInterface> out;
  for (const auto& iface : *ifaces) {
    if (iface.Addrs.empty() || isLoopback(iface.Flags)) continue;
    NetworkInterface n;
    for (const auto& a : iface.Addrs) {
      if (!a.empty()) n.Addresses.push_back(a);
    }
    // A list such as {"", ""} passes the emptiness check above but ends up here.
    if (n.Addresses.empty()) continue;
    n.Name = iface.Name;
    n.MAC = iface.HardwareAddr;
    if (auto it = counters.find(iface.Name); it != counters.end()) {
      n.RXBytes = it->second.BytesRecv;
      n.TXBytes = it->second.BytesSent;
    }
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.Name < b.Name; });
  return out;
}

Result<Snapshot> Collect(const Context& parent) {
  // The 10 s cover all reads together, not each one.
  Context ctx = parent.withTimeout(10s);
  CancelOnExit release(ctx);

  Snapshot s;
  if (auto n = cpuCounts(ctx, true); n.ok()) s.CPUCount = *n;
  if (auto p = collectCPUUsage(ctx); p.ok()) s.CPUUsagePercent = *p;
  // A successful read may still hold no averages, so both layers are checked before dereferencing.
  if (auto l = loadAvg(ctx); l.ok() && l->has_value()) {
    s.LoadAverage = {(*l)->Load1, (*l)->Load5, (*l)->Load15};
  }

  auto mem = virtualMemory(ctx);
  if (!mem.ok()) return Error::wrap("memory stats", mem.error());
  s.Memory.TotalBytes = static_cast<int64_t>(mem->Total);
  s.Memory.UsedBytes = static_cast<int64_t>(mem->Used);
  s.Memory.FreeBytes = static_cast<int64_t>(mem->Free);
  s.Memory.Usage = mem->UsedPercent;
  s.Memory.SwapTotal = static_cast<int64_t>(mem->SwapTotal);
  // Subtracts only when free is below total: 50 total with 20 free gives 30, 5 total with 9 free
  // gives 0.
  s.Memory.SwapUsed =
      mem->SwapFree < mem->SwapTotal ? static_cast<int64_t>(mem->SwapTotal - mem->SwapFree) : 0;

  s.Disks = collectDisks(ctx);
  s.Network = collectNetwork(ctx);
  return s;
}

}  // namespace movra::hostmetrics
