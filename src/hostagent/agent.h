// The host agent: reports this host to the Movra server once per interval.
//
// New fixes the host's identity and builds the HTTP client; Run posts a host report at once and
// then at every tick until its context ends. A failed cycle is logged and the next tick tries
// again; only cancellation ends Run.
//
// Thread-safety: an Agent is written only by New; Run is its only user and runs cycles one
// after another. Collect (hostmetrics) may run at the same time in another module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "hostmetrics/collector.h"
#include "hostmetrics/source.h"

namespace movra::hostagent {

// Written into every report and into the User-Agent header.
inline constexpr std::string_view Version = "0.1.0-dev";

struct Config {
  std::string MovraURL;  // blank: http://localhost:7655
  std::string APIToken;  // required
  Duration Interval{};   // 0 or negative: 30 s
  std::string HostnameOverride;
  std::string AgentID;
  std::vector<std::string> Tags;
  bool InsecureSkipVerify = false;
  std::string CAFile;    // PEM CA certificates trusted in addition to the system's; "" none
  bool RunOnce = false;  // send a single report and return
  // After the first report, tick at this agent's own phase of the interval (from its agent
  // ID) instead of one interval after the start: a fleet started together spreads out.
  bool SpreadReports = true;
  movra::LogLevel LogLevel = movra::LogLevel::kInfo;
  movra::Logger Logger;  // the shared logger this agent derives its own from
  // Where the host's figures come from: the launcher's one source, shared with the container
  // module. By default this host's own.
  hostmetrics::Source HostSource = hostmetrics::platformSource();
  ProxySettings Proxy;  // for the exchanges with the server; all empty: direct
};

// Where the agent's readings come from. New takes them from Config::HostSource and Collect;
// tests put fakes in their place (agent_internal.h).
struct Sources {
  std::function<Result<hostmetrics::HostInfoStat>(const Context&)> hostInfo;
  std::function<Result<uint64_t>(const Context&)> uptime;  // seconds since boot
  std::function<Result<hostmetrics::Snapshot>(const Context&)> collect;
  std::function<Time()> now;  // the report's timestamp
};

// Fixed at construction, only read afterwards.
struct Agent {
  Config cfg;            // Interval and Tags as normalised
  movra::Logger logger;  // "component": "host-agent", threshold cfg.LogLevel
  std::unique_ptr<HttpClient> httpClient;
  hostmetrics::HostInfoStat hostInfo;  // as the source returned it
  std::string hostname;
  std::string displayName;
  std::string platform;
  std::string osName;
  std::string osVersion;
  std::string kernelVersion;
  std::string architecture;
  std::string machineID;
  std::string agentID;
  Duration interval{};
  std::string trimmedMovraURL;
  Sources sources;

  // Runs until ctx ends and returns ctx's error (the bare Canceled() when cancelled), or the
  // wrapped error of a cycle that a cancellation cut short. With cfg.RunOnce: one report and
  // its error.
  Error Run(const Context& ctx) const;

  // One report, built as a cycle would and encoded as it would be sent; nothing is sent. For
  // an operator's look at what the agent reports. Errors as a cycle's "build report: ..." and
  // "marshal report: ...".
  Result<std::string> BuildEncodedReport(const Context& ctx) const;
};

// Errors: "api token is required", `ca file "<path>": ...`, "fetch host info: <source error>".
Result<std::unique_ptr<Agent>> New(Config cfg);

}  // namespace movra::hostagent
