/*
 * Builds a host snapshot by asking a Source for CPU, load, memory, disk and network figures one
 * after another under one deadline. A part that fails goes on the snapshot's failure list and the
 * run continues, while a memory error ends it at once. FailureLog::note compares each such list
 * with the notes kept from the one before, so it has to be called for snapshots without failures
 * too.
 */
#include "hostmetrics/collector.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"
#include "hostmetrics/collector_internal.h"

namespace movra::hostmetrics {

using agents::host::NetworkInterface;
using namespace std::chrono_literals;

Result<double> collectCPUUsage(const Source& source, const Context& ctx) {
  // false asks for one figure over all CPUs, so the front element is the whole answer.
  auto r = source.cpuPercent(ctx, 1s, false);
  if (!r.ok()) return r.error();
  if (r->empty()) return 0.0;
  return clampPercent(r->front());
}

bool isLoopback(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(),
                     [](const std::string& f) { return equalFold(f, "loopback"); });
}

void noteFailure(std::vector<PartFailure>* failures, std::string part, const Error& cause) {
  if (failures) failures->push_back({std::move(part), cause});
}

std::vector<NetworkInterface> collectNetwork(const Source& source, const Context& ctx,
                                             std::vector<PartFailure>* failures) {
  auto ifaces = source.netInterfaces(ctx);
  if (!ifaces.ok()) {
    noteFailure(failures, "network interfaces", ifaces.error());
    return {};
  }

  std::unordered_map<std::string, InterfaceCounters> counters;
  if (auto c = source.netIOCounters(ctx, true); c.ok()) {
    // Of two entries with one name the later overwrites the earlier.
    for (const auto& entry : *c) counters[entry.Name] = entry;
  } else {
    // The map stays empty here, and the interfaces are still listed, without counts.
    noteFailure(failures, "network counters", c.error());
  }

  std::vector<NetworkInterface> out;
  for (auto& iface : *ifaces) {
    if (iface.Addrs.empty() || isLoopback(iface.Flags)) continue;
    NetworkInterface n;
    for (auto& a : iface.Addrs) {
      if (!a.empty()) n.Addresses.push_back(std::move(a));
    }
    if (n.Addresses.empty()) continue;
    if (auto it = counters.find(iface.Name); it != counters.end()) {
      n.RXBytes = it->second.BytesRecv;
      n.TXBytes = it->second.BytesSent;
    }
    // Moved out only now, since the counter lookup above still reads the name.
    n.Name = std::move(iface.Name);
    n.MAC = std::move(iface.HardwareAddr);
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.Name < b.Name; });
  return out;
}

Result<Snapshot> Collect(const Source& source, const Context& parent) {
  Context ctx = parent.withTimeout(10s);
  CancelOnExit release(ctx);

  Snapshot s;
  if (auto n = source.cpuCounts(ctx, true); n.ok()) {
    s.CPUCount = *n;
  } else {
    noteFailure(&s.Failures, "cpu count", n.error());
  }
  if (auto p = collectCPUUsage(source, ctx); p.ok()) {
    s.CPUUsagePercent = *p;
  } else {
    noteFailure(&s.Failures, "cpu usage", p.error());
  }
  // Three outcomes: an error is noted, a value is stored, and a success without a value leaves
  // LoadAverage empty with no failure noted.
  if (auto l = source.loadAvg(ctx); !l.ok()) {
    noteFailure(&s.Failures, "load average", l.error());
  } else if (l->has_value()) {
    s.LoadAverage = {(*l)->Load1, (*l)->Load5, (*l)->Load15};
  }

  // Read before disks and network, so a failure returns without asking for them.
  auto mem = source.virtualMemory(ctx);
  if (!mem.ok()) return Error::wrap("memory stats", mem.error());
  s.Memory.TotalBytes = static_cast<int64_t>(mem->Total);
  s.Memory.UsedBytes = static_cast<int64_t>(mem->Used);
  s.Memory.FreeBytes = static_cast<int64_t>(mem->Free);
  s.Memory.Usage = mem->UsedPercent;
  s.Memory.SwapTotal = static_cast<int64_t>(mem->SwapTotal);
  // 50 total and 20 free give 30; 9 free of 5 total gives 0 rather than a difference below zero.
  s.Memory.SwapUsed =
      mem->SwapFree < mem->SwapTotal ? static_cast<int64_t>(mem->SwapTotal - mem->SwapFree) : 0;

  s.Disks = collectDisks(source, ctx, &s.Failures);
  s.Network = collectNetwork(source, ctx, &s.Failures);
  return s;
}

void FailureLog::note(const Logger& log, const std::vector<PartFailure>& failures) {
  // Views into the part names held by failures, which outlives this set.
  std::set<std::string_view> failed;
  for (const PartFailure& f : failures) {
    notes_[f.part].failed(log.with("part", f.part), f.cause, "host metric left out");
    failed.insert(f.part);
  }
  // A part missing from this snapshot was read: forgetting its note makes its next failure news.
  std::erase_if(notes_, [&failed](const auto& entry) { return !failed.contains(entry.first); });
}

}  // namespace movra::hostmetrics
