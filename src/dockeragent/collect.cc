#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "dockeragent/agent.h"
#include "dockeragent/collect_internal.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/usage_internal.h"

namespace movra::dockeragent {

using agents::docker::Container;

std::string trimLeadingSlash(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  const std::string& n = names.front();
  return !n.empty() && n.front() == '/' ? n.substr(1) : n;
}

std::string loggedNames(const ContainerSummary& entry) { return clipText(join(entry.Names, ",")); }

Time parseTime(std::string_view value) {
  if (value.empty() || value == "0001-01-01T00:00:00Z") return Time{};
  if (std::optional<Time> t = parseRFC3339(value)) return *t;
  if (std::optional<Time> t = parseRFC3339Seconds(value)) return *t;
  return Time{};
}

namespace {

// The boolean words of a command-line flag parser, then "yes"/"true" in any case.
bool parseInfraFlag(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return equalFold(v, "yes") || equalFold(v, "true");
}

}  // namespace

std::optional<agents::docker::PodmanContainer> extractPodmanMetadata(const StringMap& labels) {
  if (labels.empty()) return std::nullopt;
  auto label = [&](const char* key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : trimSpace(it->second);
  };
  agents::docker::PodmanContainer p;
  p.PodName = label("io.podman.annotations.pod.name");
  p.PodID = label("io.podman.annotations.pod.id");
  if (std::string infra = label("io.podman.annotations.pod.infra"); !infra.empty()) {
    p.Infra = parseInfraFlag(infra);
  }
  p.ComposeProject = label("io.podman.compose.project");
  p.ComposeService = label("io.podman.compose.service");
  p.ComposeWorkdir = label("io.podman.compose.working_dir");
  p.ComposeConfig = label("io.podman.compose.config-hash");
  p.AutoUpdatePolicy = label("io.containers.autoupdate");
  p.AutoUpdateRestart = label("io.containers.autoupdate.restart");
  p.UserNS = label("io.podman.annotations.userns");
  if (p.UserNS.empty()) p.UserNS = label("io.containers.userns");
  if (p.PodName.empty() && p.PodID.empty() && p.ComposeProject.empty() &&
      p.AutoUpdatePolicy.empty() && p.UserNS.empty() && !p.Infra) {
    return std::nullopt;
  }
  return p;
}

Time createdAt(int64_t created, std::vector<std::string>& omitted) {
  // Within years 1 to 9998, a local offset cannot push the time out of what can be written.
  constexpr int64_t kFirst = Time::kZeroUnixSeconds + 86400;
  constexpr int64_t kLast = 253370678400;  // 9998-12-31T00:00:00Z
  if (created >= kFirst && created <= kLast) return Time::fromUnix(created).local();
  omitted.push_back(
      fmt::format("member \"Created\": {} is outside years 1 to 9998 as Unix seconds", created));
  return Time{};
}

namespace {

// The inspection, then the kernel's counters where they are to be tried. Leaves `out.stats`
// empty when the engine's statistics are still needed.
void inspectContainer(const Context& cctx, const EngineClient& engine, const std::string& id,
                      bool withSizes, const kernelStatsFunc& kernel, containerFetch& out) {
  Result<ContainerInspect> inspect = engine.containerInspect(cctx, id, withSizes);
  if (!inspect.ok()) {
    out.err = Error::wrap("inspect", inspect.error());
    return;
  }
  out.inspect = std::move(*inspect);
  if (!needsStats(out) || !kernel) return;
  Result<Stats> own = kernel(cctx, out.inspect.State.Pid, id);
  if (own.ok()) {
    out.stats = std::move(*own);
    out.fromKernel = true;
  } else {
    out.kernelErr = own.error();
  }
}

void engineStats(const Context& cctx, const EngineClient& engine, const std::string& id,
                 containerFetch& out) {
  Result<Stats> stats = engine.containerStatsOneShot(cctx, id);
  if (!stats.ok()) {
    // The client's decoding errors already read "decode stats: ...".
    out.err = engineErrorKind(stats.error()) == EngineErrorKind::kDecode
                  ? stats.error()
                  : Error::wrap("stats", stats.error());
    return;
  }
  out.stats = std::move(*stats);
}

// fn(i) for i in [0, count), on at most `workers` threads (this one included).
void forEachOnWorkers(size_t count, size_t workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  };
  workers = std::min(std::max(workers, size_t{1}), count);
  std::vector<std::thread> threads;
  if (workers > 1) {
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(work);
      } catch (const std::exception&) {
        break;  // no more threads to be had: the others share the work
      }
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace

bool needsStats(const containerFetch& f) {
  return f.err.ok() && !f.stats && (f.inspect.State.Running || f.inspect.State.Paused);
}

containerFetch fetchContainer(const Context& ctx, const EngineClient& engine, const std::string& id,
                              bool withSizes, std::chrono::nanoseconds limit,
                              const kernelStatsFunc& kernel) {
  // One limit for both calls, released on every path.
  Context cctx = ctx.withTimeout(limit);
  CancelOnExit release(cctx);
  containerFetch out;
  inspectContainer(cctx, engine, id, withSizes, kernel, out);
  if (needsStats(out)) engineStats(cctx, engine, id, out);
  return out;
}

std::vector<containerFetch> fetchContainers(const Context& ctx, const EngineClient& engine,
                                            const std::vector<const ContainerSummary*>& entries,
                                            bool withSizes, size_t concurrency,
                                            const kernelStatsFunc& kernel,
                                            std::chrono::nanoseconds limit) {
  std::vector<containerFetch> out(entries.size());
  // Each worker has one request in flight at a time, so the workers bound the requests. The
  // inspections (and counter reads) answer at once: a few workers keep the engine as busy as a
  // hundred would, and every thread started costs the agent more than an inspection. The
  // engine's one-shot statistics wait for its next collection tick, so those run all at once.
  // One limit per container still spans its inspection and its statistics: the statistics run
  // under the deadline its inspection started.
  std::vector<Context::Clock::time_point> deadlines(entries.size());
  forEachOnWorkers(entries.size(), std::min(concurrency, kInspectionWorkers), [&](size_t i) {
    deadlines[i] = Context::Clock::now() + limit;
    Context cctx = ctx.withDeadline(deadlines[i]);
    CancelOnExit release(cctx);
    inspectContainer(cctx, engine, entries[i]->Id, withSizes, kernel, out[i]);
  });
  std::vector<size_t> waiting;
  for (size_t i = 0; i < out.size(); ++i) {
    if (needsStats(out[i])) waiting.push_back(i);
  }
  forEachOnWorkers(waiting.size(), concurrency, [&](size_t k) {
    size_t i = waiting[k];
    Context cctx = ctx.withDeadline(deadlines[i]);
    CancelOnExit release(cctx);
    engineStats(cctx, engine, entries[i]->Id, out[i]);
  });
  return out;
}

Container buildContainerRecord(Agent& agent, const ContainerSummary& entry,
                               const containerFetch& fetch) {
  const ContainerInspect& inspect = fetch.inspect;
  Container c;
  c.ID = entry.Id;
  c.Name = trimLeadingSlash(entry.Names);
  c.Image = entry.Image;
  std::vector<std::string> omitted = entry.Omitted;
  c.CreatedAt = createdAt(entry.Created, omitted);
  c.State = entry.State;
  c.Status = entry.Status;
  if (inspect.State.Health) c.Health = inspect.State.Health->Status;

  if (fetch.stats) {
    // The CPU sample first: it is what the next report's figure is measured from.
    c.CPUPercent = agent.calculateContainerCPUPercent(entry.Id, *fetch.stats, !fetch.fromKernel);
    memoryUsage mem = calculateMemoryUsage(*fetch.stats);
    c.MemoryUsageBytes = mem.usage;
    c.MemoryLimitBytes = mem.limit;
    c.MemoryPercent = mem.percent;
    c.BlockIO = summarizeBlockIO(*fetch.stats);
  } else {
    agent.cpuSamples_.forget(entry.Id);
  }

  Time started = parseTime(inspect.State.StartedAt);
  Time finished = parseTime(inspect.State.FinishedAt);
  if (!started.isZero() && inspect.State.Running) {
    double seconds = static_cast<double>(agent.env_.now().nanosSince(started)) / 1e9;
    c.UptimeSeconds = seconds > 0 ? static_cast<int64_t>(std::trunc(seconds)) : 0;
  }
  c.RestartCount = inspect.RestartCount;
  c.ExitCode = inspect.State.ExitCode;
  if (!started.isZero()) c.StartedAt = started;
  if (!finished.isZero() && !inspect.State.Running) c.FinishedAt = finished;

  c.Ports.reserve(entry.Ports.size());
  for (const ContainerSummaryPort& p : entry.Ports) {
    c.Ports.push_back({p.PrivatePort, p.PublicPort, p.Type, p.IP});
  }
  c.Labels = agents::docker::LabelTable(entry.Labels.begin(), entry.Labels.end());
  if (inspect.NetworkSettings) {
    for (const auto& [name, ep] : inspect.NetworkSettings->Networks) {
      c.Networks.push_back({name, ep.IPAddress, ep.GlobalIPv6Address});
    }
  }
  c.WritableLayerBytes = inspect.SizeRw.value_or(0);
  c.RootFilesystemBytes = inspect.SizeRootFs.value_or(0);
  c.Mounts.reserve(inspect.Mounts.size());
  for (const ContainerMountPoint& m : inspect.Mounts) {
    c.Mounts.push_back(
        {m.Type, m.Source, m.Destination, m.Mode, m.RW, m.Propagation, m.Name, m.Driver});
  }
  if (agent.runtime_ == kRuntimePodman) c.Podman = extractPodmanMetadata(c.Labels);

  // Once per container while it is listed: the engine will say the same every cycle.
  if (!omitted.empty() && agent.warnedBadRecords_.insert(entry.Id).second) {
    agent.logger_.warn()
        .str("container", loggedNames(entry))
        .str("omitted", clipText(join(omitted, "; ")))
        .msg("Container record has members out of range; reporting it without them");
  }

  if (agent.cfg_.CollectDiskMetrics) {
    agent.logger_.debug()
        .str("container", c.Name)
        .i64("writableLayerBytes", c.WritableLayerBytes)
        .i64("rootFilesystemBytes", c.RootFilesystemBytes)
        .i64("mountCount", static_cast<int64_t>(c.Mounts.size()))
        .msg("Collected container disk metrics");
  }
  return c;
}

Result<Container> Agent::collectContainer(const Context& ctx, const ContainerSummary& entry) {
  containerFetch fetch =
      fetchContainer(ctx, *docker_, entry.Id, cfg_.CollectDiskMetrics, kContainerCollectTimeout,
                     stats_.forPass(daemonHost_, runtime_, runtimeVer_));
  stats_.noteFetch(entry, fetch.fromKernel, fetch.kernelErr);
  if (!fetch.err.ok()) return fetch.err;
  return buildContainerRecord(*this, entry, fetch);
}

Result<std::vector<Container>> Agent::collectContainers(const Context& ctx) {
  Result<std::vector<ContainerSummary>> listed = withEngineLimit(
      ctx, [&](const Context& c) { return docker_->containerList(c, true, stateFilters_); });
  if (!listed.ok()) return Error::wrap("failed to list containers", listed.error());

  std::vector<const ContainerSummary*> passed;
  passed.reserve(listed->size());
  std::set<std::string> active;
  for (const ContainerSummary& entry : *listed) {
    // An engine may ignore the filter; the agent checks again.
    if (!allowedStates_.empty() && allowedStates_.count(toLower(entry.State)) == 0) continue;
    active.insert(entry.Id);  // before collection: a failed container keeps its sample
    passed.push_back(&entry);
  }

  std::vector<Container> result;
  result.reserve(passed.size());
  stats_.startPass();
  auto failed = [&](const ContainerSummary& entry, const Error& err) {
    logger_.warn()
        .str("container", loggedNames(entry))
        .err(err)
        .msg("Failed to collect container stats");
  };
  size_t concurrency = cfg_.Concurrency > 0 ? static_cast<size_t>(cfg_.Concurrency)
                                            : static_cast<size_t>(kDefaultCollectConcurrency);
  if (concurrency <= 1) {
    for (const ContainerSummary* entry : passed) {
      Result<Container> c = collectContainer(ctx, *entry);
      if (c.ok()) {
        result.push_back(std::move(*c));
      } else {
        failed(*entry, c.error());
      }
    }
  } else {
    // The engine calls at once; everything that depends on order (CPU samples, the failure
    // count, log lines, the list) in the engine's order afterwards, as one after another.
    std::vector<containerFetch> fetched =
        fetchContainers(ctx, *docker_, passed, cfg_.CollectDiskMetrics, concurrency,
                        stats_.forPass(daemonHost_, runtime_, runtimeVer_));
    // The workers' connections, kept for one another during the pass, are not kept past it.
    docker_->close();
    for (size_t i = 0; i < passed.size(); ++i) {
      stats_.noteFetch(*passed[i], fetched[i].fromKernel, fetched[i].kernelErr);
      if (!fetched[i].err.ok()) {
        failed(*passed[i], fetched[i].err);
      } else {
        result.push_back(buildContainerRecord(*this, *passed[i], fetched[i]));
      }
    }
  }
  stats_.endPass(active);
  pruneStaleCPUSamples(active);
  std::erase_if(warnedBadRecords_, [&](const std::string& id) { return active.count(id) == 0; });
  return result;
}

}  // namespace movra::dockeragent
