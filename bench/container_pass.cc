// Times container passes of the container module against a live engine: wall time and the
// process's CPU time (all threads, getrusage) per Agent::collectContainers, and the resident
// memory afterwards. Prints figures; fails only when it cannot run at all.
//
//   movra_container_pass [--host unix:///path.sock] [--concurrency N] [--passes P]
//                        [--runtime auto|docker|podman] [--stats-source auto|cgroup|engine]
//                        [--engine-match TEXT --engine-comm "dockerd containerd ..."]
//
// With --engine-match, the engine's CPU time per pass is measured too: every process whose
// command name is one of --engine-comm and whose command line holds TEXT (the test bed's
// folder), utime + stime from /proc/<pid>/stat before and after the pass.
//
// The engine address defaults to the environment (DOCKER_HOST, the usual sockets). The first
// pass opens the engine connections and takes the first CPU samples; it is printed apart and
// left out of the median.
#include <sys/resource.h>

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/log.h"
#include "dockeragent/agent.h"
#include "proc_status.h"

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CPU seconds of the engine's processes (see the header comment).
double engineCPUSeconds(const std::string& match, const std::set<std::string>& comms) {
  double total = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string comm = slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!comms.count(comm)) continue;
    if (slurp(dir + "/cmdline").find(match) == std::string::npos) continue;
    std::string stat = slurp(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    total += (utime + stime) / hz;
  }
  closedir(d);
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: movra_container_pass [--host URL] [--concurrency N] [--passes P] "
               "[--runtime auto|docker|podman] [--stats-source auto|cgroup|engine] "
               "[--engine-match TEXT --engine-comm NAMES]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  movra::tuneAllocatorForLongRun();  // as the agent does
  std::string host;
  std::string runtime = "auto";
  long concurrency = 0;
  long passes = 5;
  std::string statsSource = "auto";
  std::string engineMatch;
  std::set<std::string> engineComms;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--host") {
      host = value();
    } else if (a == "--concurrency") {
      concurrency = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--passes") {
      passes = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--runtime") {
      runtime = value();
    } else if (a == "--stats-source") {
      statsSource = value();
    } else if (a == "--engine-match") {
      engineMatch = value();
    } else if (a == "--engine-comm") {
      std::istringstream names(value());
      for (std::string n; names >> n;) engineComms.insert(n);
    } else {
      usage();
    }
  }
  if (passes < 1) usage();
  // The agent takes the engine address from its Config, as the launcher reads it once.
  if (host.empty()) {
    if (const char* env = std::getenv("DOCKER_HOST")) host = env;
  }

  movra::dockeragent::Config cfg;
  cfg.MovraURL = "http://127.0.0.1:7655";
  cfg.APIToken = "bench";
  cfg.Interval = std::chrono::seconds(30);
  cfg.Runtime = runtime;
  cfg.IncludeContainers = true;
  cfg.Concurrency = concurrency;
  cfg.StatsSource = statsSource;
  cfg.DisableAutoUpdate = true;
  cfg.DockerHost = host;
  cfg.LogLevel = movra::LogLevel::kError;  // the one-shot CPU notice is expected here
  movra::Result<std::unique_ptr<movra::dockeragent::Agent>> agent = movra::dockeragent::New(cfg);
  if (!agent.ok()) {
    std::fprintf(stderr, "container_pass: %s\n", agent.error().text().c_str());
    return 1;
  }

  std::vector<double> walls, cpus, engineCPUs;
  size_t containers = 0;
  for (long p = 0; p <= passes; ++p) {
    movra::Context ctx = movra::Context::background();
    double e0 = engineMatch.empty() ? 0 : engineCPUSeconds(engineMatch, engineComms);
    double c0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    auto result = (*agent)->collectContainers(ctx);
    auto t1 = std::chrono::steady_clock::now();
    if (!result.ok()) {
      std::fprintf(stderr, "container_pass: %s\n", result.error().text().c_str());
      return 1;
    }
    containers = result->size();
    result = movra::Result<std::vector<movra::agents::docker::Container>>(
        std::vector<movra::agents::docker::Container>{});
    movra::releaseFreeMemory();  // the agent does so after every cycle: its cost counts
    double c1 = cpuSeconds();
    double e1 = engineMatch.empty() ? 0 : engineCPUSeconds(engineMatch, engineComms);
    double wall = std::chrono::duration<double>(t1 - t0).count();
    if (p == 0) {
      std::printf("first pass: %zu containers, wall %.3f s, CPU %.4f s\n", containers, wall,
                  c1 - c0);
      continue;
    }
    walls.push_back(wall);
    cpus.push_back(c1 - c0);
    engineCPUs.push_back(e1 - e0);
  }
  std::printf("stats source %s: engine CPU %.3f s per pass%s\n", statsSource.c_str(),
              median(engineCPUs), engineMatch.empty() ? " (not measured)" : "");
  std::printf(
      "container pass: concurrency %ld, %zu containers, %ld passes: wall %.3f s (min %.3f, max "
      "%.3f), CPU %.4f s per pass (%.3f ms per container); VmRSS %ld kB, RssAnon %ld kB, VmHWM "
      "%ld kB\n",
      concurrency > 0 ? concurrency : 128, containers, passes, median(walls),
      *std::min_element(walls.begin(), walls.end()), *std::max_element(walls.begin(), walls.end()),
      median(cpus), containers ? median(cpus) * 1e3 / static_cast<double>(containers) : 0.0,
      statusKB("VmRSS"), statusKB("RssAnon"), statusKB("VmHWM"));
  (void)(*agent)->Close();
  return 0;
}
