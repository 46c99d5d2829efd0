// Encode and decode throughput of the documents a report cycle handles, and the agent's CPU per
// container per cycle without the engine exchange (decode inspect + stats, compute, encode).
//
// Engine documents are the captured answers in testdata/engine/; reports are built to look like
// a busy host's (labels, a network, mounts, ports). Figures only: nothing here fails on a slow
// machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/docker/report.h"
#include "agents/host/report.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "dockeragent/collect_internal.h"
#include "dockeragent/engine/engine_decode.h"
#include "dockeragent/usage_internal.h"

namespace {

using namespace movra;
namespace ad = movra::agents::docker;
namespace ah = movra::agents::host;
namespace da = movra::dockeragent;

// Sets how many documents or records one iteration handles, and is the item count given to
// setThroughput. The benchmark names ending in 100 spell the number out, so change both together.
constexpr int kContainers = 100;

// Ends the process with status 1 when the file can't be opened, so callers never get a Result to
// check. The path is relative to the MOVRA_TESTDATA_DIR macro.
std::string readFile(const std::string& rel) {
  std::string path = std::string(MOVRA_TESTDATA_DIR) + "/" + rel;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "codec_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// n copies of a document, each with its own 64-hex container ID, as the engine would send them.
std::vector<std::string> copiesWithIDs(const std::string& doc, const std::string& id, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string d = doc;
    char hex[65];
    // 64 zero-padded digits plus the terminating NUL fill hex exactly: i = 1 gives zeros ending in
    // 5a5a01. container() builds its IDs by the same formula.
    std::snprintf(hex, sizeof hex, "%064x", 0x5a5a00 + i);
    // The search resumes 64 characters on, just past the inserted ID, so replaced text is not
    // scanned again. If id does not occur in doc, the copies come out unchanged and identical.
    for (size_t p = d.find(id); p != std::string::npos; p = d.find(id, p + 64)) {
      d.replace(p, id.size(), hex);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The function-local static reads the file on the first call and keeps it for the life of the
// process, so the returned reference stays valid. The benchmarks first call these accessors before
// their timed loops, which keeps file reading out of the figures.
const std::string& inspectDoc() {
  static const std::string d = readFile("engine/docker-20.10/inspect-fx-healthy.json");
  return d;
}
const std::string& statsDoc() {
  static const std::string d = readFile("engine/docker-20.10/stats-fx-blkio.json");
  return d;
}
const std::string& listDoc() {
  static const std::string d = readFile("engine/docker-20.10/containers-all.json");
  return d;
}

// The figures agree with each other: 9765380096 + 15508320256 = 25273700352, and the second value
// is about 38.64 percent of the first. Change them together.
ah::MemoryMetric memory() { return {25273700352, 9765380096, 15508320256, 38.638904, 0, 0}; }

std::vector<ah::Disk> disks() {
  std::vector<ah::Disk> v;
  const char* mounts[] = {"/", "/boot", "/home", "/var/lib/docker", "/srv/data"};
  // The bound must match the number of entries in mounts. Device names count from 1, so "/" is on
  // nvme0n1p1 and "/srv/data" on nvme0n1p5.
  for (int i = 0; i < 5; ++i) {
    v.push_back({"/dev/nvme0n1p" + std::to_string(i + 1), mounts[i],
                 "/dev/nvme0n1p" + std::to_string(i + 1), "ext4", 502384517120, 183204810752,
                 293584056320, 38.42115});
  }
  return v;
}

// The entries differ in shape on purpose of size: eth0 has an IPv4 and an IPv6 address, the other
// two a single address. The last field is left without a value in all three.
std::vector<ah::NetworkInterface> interfaces() {
  std::vector<ah::NetworkInterface> v;
  v.push_back({"eth0",
               "52:54:00:12:34:56",
               {"192.168.1.20/24", "fe80::5054:ff:fe12:3456/64"},
               982374923847,
               23847234234,
               std::nullopt});
  v.push_back({"docker0", "02:42:ac:11:00:01", {"172.17.0.1/16"}, 2342342, 9879823, std::nullopt});
  v.push_back({"wlan0", "a4:c3:f0:85:ab:cd", {"10.0.0.7/24"}, 123, 456, std::nullopt});
  return v;
}

// Builds the same record for the same i, apart from the local time zone applied to CreatedAt. The
// index varies the ID, name, ports, address and figures, so the records in a report are not copies
// of one another.
ad::Container container(int i) {
  ad::Container c;
  char hex[65];
  std::snprintf(hex, sizeof hex, "%064x", 0x5a5a00 + i);
  c.ID = hex;
  c.Name = "app-web-" + std::to_string(i);
  // The remainder gives seven different tags, 1.24.0 to 1.24.6, so containers share images: 0 and
  // 7 both get 1.24.0.
  c.Image = "registry.example.com/team/app-web:1.24." + std::to_string(i % 7);
  c.CreatedAt = Time::fromUnix(1797742541 + i).local();
  c.State = "running";
  c.Status = "Up 3 hours (healthy)";
  c.Health = "healthy";
  c.CPUPercent = 1.234567 + i * 0.01;
  c.MemoryUsageBytes = 52428800 + i * 4096;
  c.MemoryLimitBytes = 25273700352;
  c.MemoryPercent = 0.20744;
  c.UptimeSeconds = 10800 + i;
  c.StartedAt = Time::fromUnix(1797742541 + i, 616357542);
  // One published port appears twice, once for the IPv4 and once for the IPv6 wildcard address.
  // The order is container port, host port, protocol, address, as in BM_AgentCPUPerContainer.
  c.Ports = {{8080, 18080 + i, "tcp", "0.0.0.0"}, {8080, 18080 + i, "tcp", "::"}};
  c.Labels = {{"com.docker.compose.project", "app"},
              {"com.docker.compose.service", "web"},
              {"com.docker.compose.version", "2.20.2"},
              {"com.docker.compose.container-number", std::to_string(i + 1)},
              {"org.opencontainers.image.source", "https://git.example.com/team/app"}};
  // The last octet is 2 + i, so 100 containers use 2 to 101. An index above 253 would no longer
  // give a valid IPv4 address.
  c.Networks = {{"app_default", "172.18.0." + std::to_string(2 + i), ""}};
  c.BlockIO = ad::ContainerBlockIO{2105344, 2097152};
  // Filled by position: type, source, destination, mode, writable, propagation, name, driver. The
  // bind mount has no name or driver and the volume no propagation, so empty strings are encoded
  // too.
  c.Mounts = {{"bind", "/srv/app/config", "/etc/app", "ro", false, "rprivate", "", ""},
              {"volume", "/var/lib/docker/volumes/app_data/_data", "/data", "z", true, "",
               "app_data", "local"}};
  return c;
}

ad::Report containerReport() {
  ad::Report r;
  r.Agent = {"agent-0123456789abcdef", "1.0.0", 30};
  r.Host.Hostname = "docker-host-01";
  r.Host.Name = "docker-host-01";
  r.Host.MachineID = "6f2bd7c1e0a94a2c9d7fbb9b8a7e5c31";
  r.Host.OS = "Debian GNU/Linux 12 (bookworm)";
  r.Host.Runtime = "docker";
  r.Host.RuntimeVersion = "20.10.24+dfsg1";
  r.Host.KernelVersion = "6.1.0-13-amd64";
  r.Host.Architecture = "x86_64";
  r.Host.DockerVersion = "20.10.24+dfsg1";
  r.Host.TotalCPU = 16;
  r.Host.TotalMemoryBytes = 25273700352;
  r.Host.UptimeSeconds = 1234567;
  r.Host.CPUUsagePercent = 12.5;
  r.Host.LoadAverage = {0.52, 0.61, 0.73};
  r.Host.Memory = memory();
  r.Host.Disks = disks();
  r.Host.Network = interfaces();
  // Containers has to hold a list before the loop can push through it; emplace() creates an empty
  // one.
  r.Containers.emplace();
  for (int i = 0; i < kContainers; ++i) r.Containers->push_back(container(i));
  r.Timestamp = Time::nowUTC();
  return r;
}

ah::Report hostReport() {
  ah::Report r;
  r.Agent = {"agent-0123456789abcdef", "1.0.0", 30, "host-01"};
  // Filled by position, and many neighbouring fields are strings, so swapping two of them in the
  // struct would still compile and put values in the wrong place.
  r.Host = {"",
            "host-01",
            "host-01",
            "6f2bd7c1e0a94a2c9d7fbb9b8a7e5c31",
            "debian",
            "Debian GNU/Linux",
            "12",
            "6.1.0-13-amd64",
            "x86_64",
            "",
            16,
            1234567,
            {0.52, 0.61, 0.73}};
  r.Metrics = {12.5, memory()};
  r.Disks = disks();
  r.Network = interfaces();
  r.Tags = {"prod", "eu-west"};
  r.Timestamp = Time::nowUTC();
  return r;
}

// Call this after the timed loop, when state.iterations() is final. The library expects totals and
// derives the rates itself: 50 iterations of 100 items are passed as 5000.
void setThroughput(benchmark::State& state, size_t bytesPerIteration, int itemsPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  state.SetItemsProcessed(state.iterations() * itemsPerIteration);
}

void BM_EncodeContainerReport100(benchmark::State& state) {
  // Built once outside the loop, so the timing covers encoding plus allocating and freeing the
  // output string, not building the report.
  ad::Report r = containerReport();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = ad::EncodeReport(r);
    if (!out.ok()) {
      // SkipWithError marks the run as failed but does not leave the loop; the return does.
      state.SkipWithError("encode failed");
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  setThroughput(state, bytes, kContainers);
  // A plain counter, shown as the size of one encoded report rather than as a rate.
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeContainerReport100);

void BM_EncodeHostReport(benchmark::State& state) {
  ah::Report r = hostReport();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> out = ah::EncodeReport(r);
    if (!out.ok()) {
      state.SkipWithError("encode failed");
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  // One report is one item here, so items per second means reports per second.
  setThroughput(state, bytes, 1);
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHostReport);

void BM_DecodeInspect100(benchmark::State& state) {
  // The ID passed must be the one inside the captured document. Copying happens before timing, and
  // the documents lie in separate buffers.
  std::vector<std::string> docs = copiesWithIDs(
      inspectDoc(), "5354dd446389ce2ed887c16dd819b1da7894572d4b2560e8cad9a56daff7aac3",
      kContainers);
  size_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  for (auto _ : state) {
    for (const std::string& d : docs) {
      Result<da::ContainerInspect> v = da::decodeContainerInspect(d);
      if (!v.ok()) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(v->Id.data());
    }
  }
  setThroughput(state, bytes, kContainers);
}
BENCHMARK(BM_DecodeInspect100);

void BM_DecodeStats100(benchmark::State& state) {
  std::vector<std::string> docs(kContainers, statsDoc());
  // The copies are identical, so a product gives the total size without a loop.
  size_t bytes = statsDoc().size() * kContainers;
  for (auto _ : state) {
    for (const std::string& d : docs) {
      Result<da::Stats> v = da::decodeStats(d);
      if (!v.ok()) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(v->cpu_stats.cpu_usage.total_usage);
    }
  }
  setThroughput(state, bytes, kContainers);
}
BENCHMARK(BM_DecodeStats100);

void BM_DecodeContainerList(benchmark::State& state) {
  const std::string& doc = listDoc();
  size_t entries = 0;
  for (auto _ : state) {
    Result<std::vector<da::ContainerSummary>> v = da::decodeContainerList(doc);
    if (!v.ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    // The item count comes from the decoded list, not from kContainers, since the captured answer
    // decides how many entries there are.
    entries = v->size();
    benchmark::DoNotOptimize(v->data());
  }
  setThroughput(state, doc.size(), static_cast<int>(entries));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_DecodeContainerList);

// What the agent does per container and cycle apart from the engine exchange itself: decode
// the inspection and the statistics, compute the figures and build the record as
// buildContainerRecord does (less the CPU-sample table), and encode it into the report.
// Reported as CPU time per container ("cpu_per_container", seconds).
void BM_AgentCPUPerContainer(benchmark::State& state) {
  std::vector<std::string> inspects = copiesWithIDs(
      inspectDoc(), "5354dd446389ce2ed887c16dd819b1da7894572d4b2560e8cad9a56daff7aac3",
      kContainers);
  const std::string& stats = statsDoc();
  Result<std::vector<da::ContainerSummary>> listed = da::decodeContainerList(listDoc());
  // The empty check guards front() below. entry refers into listed, which therefore has to stay
  // alive for the whole benchmark.
  if (!listed.ok() || listed->empty()) {
    state.SkipWithError("list decode failed");
    return;
  }
  const da::ContainerSummary& entry = listed->front();
  for (auto _ : state) {
    // A fresh writer per iteration means the growth of its buffer over 100 records is part of the
    // measured cost.
    JsonWriter w;
    w.beginArray();
    for (int i = 0; i < kContainers; ++i) {
      Result<da::ContainerInspect> inspect = da::decodeContainerInspect(inspects[i]);
      Result<da::Stats> st = da::decodeStats(stats);
      if (!inspect.ok() || !st.ok()) {
        state.SkipWithError("decode failed");
        return;
      }
      ad::Container c;
      c.ID = inspect->Id;
      c.Name = da::trimLeadingSlash(entry.Names);
      c.Image = entry.Image;
      c.CreatedAt = Time::fromUnix(entry.Created).local();
      c.State = entry.State;
      c.Status = entry.Status;
      // Health may be absent from an inspection; c.Health then keeps its default.
      if (inspect->State.Health) c.Health = inspect->State.Health->Status;
      c.CPUPercent = da::calculateCPUPercent(*st, 16);
      da::memoryUsage mem = da::calculateMemoryUsage(*st);
      c.MemoryUsageBytes = mem.usage;
      c.MemoryLimitBytes = mem.limit;
      c.MemoryPercent = mem.percent;
      c.BlockIO = da::summarizeBlockIO(*st);
      Time started = da::parseTime(inspect->State.StartedAt);
      // A zero start time leaves both StartedAt and UptimeSeconds at their defaults, instead of an
      // uptime counted from the zero time. Otherwise the division drops the fraction: 90.9 s
      // becomes 90.
      if (!started.isZero()) {
        c.StartedAt = started;
        c.UptimeSeconds = Time::nowUTC().nanosSince(started) / 1000000000;
      }
      c.RestartCount = inspect->RestartCount;
      c.ExitCode = inspect->State.ExitCode;
      for (const da::ContainerSummaryPort& p : entry.Ports) {
        c.Ports.push_back({p.PrivatePort, p.PublicPort, p.Type, p.IP});
      }
      c.Labels = ad::LabelTable(entry.Labels.begin(), entry.Labels.end());
      if (inspect->NetworkSettings) {
        for (const auto& [name, ep] : inspect->NetworkSettings->Networks) {
          c.Networks.push_back({name, ep.IPAddress, ep.GlobalIPv6Address});
        }
      }
      for (const da::ContainerMountPoint& m : inspect->Mounts) {
        c.Mounts.push_back(
            {m.Type, m.Source, m.Destination, m.Mode, m.RW, m.Propagation, m.Name, m.Driver});
      }
      // Appends the record to the open array. The record is then destroyed at the end of the pass,
      // so building and freeing it are both timed.
      ad::encode(w, c);
    }
    w.endArray();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
  // The rate flag gives 100 × iterations / CPU time, and kInvert turns that into seconds per
  // container. With 1000 iterations in 2 s, the rate is 50000 per second and the counter shows
  // 0.00002 s, or 20 µs.
  state.counters["cpu_per_container"] = benchmark::Counter(
      kContainers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentCPUPerContainer);

}  // namespace

// Defines main(), so it must stand outside the unnamed namespace. It runs the benchmarks that the
// BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
