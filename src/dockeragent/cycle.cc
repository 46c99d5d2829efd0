#include <algorithm>
#include <cmath>

#include "base/allocator.h"
#include "base/random.h"
#include "base/ticker.h"
#include "dockeragent/cycle_internal.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/runtime_internal.h"
#include "dockeragent/system_internal.h"
#include "hostmetrics/collector.h"
#include "utils/report_pause.h"

namespace movra::dockeragent {

using namespace std::chrono_literals;

Duration randomDuration(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  std::optional<uint64_t> v = secureRandomBelow(static_cast<uint64_t>(max.count()));
  if (!v) return Duration::zero();
  return Duration(static_cast<int64_t>(*v));
}

int64_t intervalSeconds(Duration interval) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return s <= 0 ? 30 : s;
}

Error Agent::Run(const Context& ctx) {
  // Close() cancels runCtx to end update checks that are still running.
  Context runCtx = ctx.withCancel();
  {
    std::lock_guard<std::mutex> lock(bgMu_);
    runCtx_ = runCtx;
    moduleCtx_ = ctx;
  }
  if (cfg_.Interval <= Duration::zero()) cfg_.Interval = 30s;
  const Context::Clock::time_point start = Context::Clock::now();
  const Time wallStart = env_.now();
  Context::Clock::time_point updateDue = start + randomDuration(2min) + 5s;

  Error err = collectOnce(runCtx);
  if (isError(err, ErrStopRequested())) return Error();
  // The phase comes from the host's identifier, known once the first report was built.
  Ticker ticker = cfg_.SpreadReports ? phasedTicker(phaseKey(), cfg_.Interval, start, wallStart)
                                     : Ticker(cfg_.Interval, start);
  if (targets_.serverWait()) {
    utils::PauseReports(logger_, ticker, *targets_.serverWait(), err, env_.now());
  } else if (!err.ok()) {
    logger_.error().err(err).msg("Failed to send initial report");
  }

  for (;;) {
    if (runCtx.waitUntil(std::min(ticker.nextDue(), updateDue))) {
      return !ctx.err().ok() ? ctx.err() : runCtx.err();
    }
    Context::Clock::time_point now = Context::Clock::now();
    if (now >= updateDue) {
      startBackground([this, runCtx] { checkForUpdates(runCtx); });
      updateDue = now + 24h + randomDuration(5min);
    }
    if (ticker.poll(now)) {
      err = collectOnce(runCtx);
      if (isError(err, ErrStopRequested())) return Error();
      if (targets_.serverWait()) {
        utils::PauseReports(logger_, ticker, *targets_.serverWait(), err, env_.now());
      } else if (!err.ok()) {
        logger_.error().err(err).msg("Failed to send docker report");
      }
    }
  }
}

std::string Agent::phaseKey() const {
  // Before a cycle has observed the engine, the identifier is the first known of what it is
  // made of: the configured agent ID, the machine ID, the host name.
  return identity_.hostID();
}

Error Agent::collectOnce(const Context& ctx) {
  targets_.forgetServerWait();
  Error err;
  {
    Result<agents::docker::Report> report = buildReport(ctx);
    err = report.ok() ? sendReport(ctx, *report) : report.error();
  }
  // A pass frees megabytes of engine documents (several MiB at 100 containers) that would
  // otherwise stay resident for the whole interval.
  releaseFreeMemory();
  return err;
}

Result<agents::docker::Report> Agent::buildReport(const Context& ctx) {
  // The engine's /info: its version, and once the address it was reached at.
  Result<EngineInfo> answer =
      withEngineLimit(ctx, [&](const Context& c) { return docker_->info(c); });
  if (!answer.ok()) return Error::wrap("failed to query docker info", answer.error());
  const Info& info = answer->info;
  runtimeVer_ = info.ServerVersion;
  if (daemonHost_.empty()) daemonHost_ = docker_->daemonHost();

  // The engine may have changed kind since the last cycle.
  runtimeEvidence evidence{answer->libpodAPIVersion, answer->server};
  RuntimeKind kind = detectRuntime(info, daemonHost_, RuntimeKind(kRuntimeAuto), evidence);
  if (kind != runtime_) {
    if (!runtime_.empty()) {
      logger_.info()
          .str("runtime_previous", runtime_)
          .str("runtime_current", kind)
          .msg("Detected container runtime change");
    }
    runtime_ = kind;
    if (kind == kRuntimePodman) {
      if (cfg_.IncludeServices) {
        logger_.warn().msg(
            "Podman runtime detected during report; disabling Swarm service collection");
      }
      if (cfg_.IncludeTasks) {
        logger_.warn().msg(
            "Podman runtime detected during report; disabling Swarm task collection");
      }
      cfg_.IncludeServices = false;
      cfg_.IncludeTasks = false;
    }
    cfg_.Runtime = kind;
  }

  // CPU count, and the host's ID: the configured agent ID, else the engine ID, the machine ID,
  // the host name. Podman makes up a new engine ID at every /info, so it cannot identify the host.
  identity_.observeEngine(runtime_ == kRuntimePodman ? std::string() : info.ID, info.NCPU);

  // The host name reported (the engine's name when ours is unknown) and the uptime.
  const std::string& hostName = identity_.hostName();
  std::string reportHostname = hostName.empty() ? info.Name : hostName;
  Result<int64_t> uptimeRead = readSystemUptime(env_.host);
  int64_t uptime = 0;
  if (uptimeRead.ok()) {
    uptime = *uptimeRead;
    uptimeNote_.succeeded();
  } else {
    uptimeNote_.failed(logger_, uptimeRead.error(), "Host uptime unreadable, reported as 0");
  }

  // Host metrics, within 10 s of their own.
  Result<hostmetrics::Snapshot> snapshot = Error::New("unset");
  {
    Context metricsCtx = ctx.withTimeout(10s);
    CancelOnExit release(metricsCtx);
    snapshot = env_.collectHostMetrics(metricsCtx);
  }
  if (!snapshot.ok()) return Error::wrap("collect host metrics", snapshot.error());

  // Containers, when reported or when the swarm data must be inferred from them (on a worker).
  std::optional<std::vector<agents::docker::Container>> containers;
  bool swarmNeedsContainers =
      (cfg_.IncludeServices || cfg_.IncludeTasks) && !info.Swarm.ControlAvailable;
  if (cfg_.IncludeContainers || swarmNeedsContainers) {
    Result<std::vector<agents::docker::Container>> list = collectContainers(ctx);
    if (!list.ok()) return list.error();
    containers = std::move(*list);
  }

  // Swarm services and tasks.
  SwarmData swarm = collectSwarmData(ctx, info, containers);

  // The report, from all of the above.
  agents::docker::Report r;
  r.Agent.ID = identity_.hostID();
  r.Agent.Version = std::string(Version);
  r.Agent.IntervalSeconds = intervalSeconds(cfg_.Interval);
  r.Host.Hostname = reportHostname;
  r.Host.Name = info.Name;
  r.Host.MachineID = identity_.machineID();
  r.Host.OS = info.OperatingSystem;
  r.Host.Runtime = runtime_;
  r.Host.RuntimeVersion = runtimeVer_;
  r.Host.KernelVersion = info.KernelVersion;
  r.Host.Architecture = info.Architecture;
  r.Host.DockerVersion = info.ServerVersion;
  r.Host.TotalCPU = info.NCPU;
  r.Host.TotalMemoryBytes = info.MemTotal;
  r.Host.UptimeSeconds = uptime;
  r.Host.Swarm = std::move(swarm.swarm);
  double cpu = snapshot->CPUUsagePercent;
  r.Host.CPUUsagePercent = std::isfinite(cpu) ? cpu : 0;
  r.Host.LoadAverage = snapshot->LoadAverage;
  r.Host.Memory = snapshot->Memory;
  r.Host.Disks = snapshot->Disks;
  r.Host.Network = snapshot->Network;
  if (cfg_.IncludeContainers) r.Containers = std::move(containers);
  if (cfg_.IncludeServices && !swarm.services.empty()) r.Services = std::move(swarm.services);
  if (cfg_.IncludeTasks && !swarm.tasks.empty()) r.Tasks = std::move(swarm.tasks);
  r.Timestamp = env_.now();
  return r;
}

}  // namespace movra::dockeragent
