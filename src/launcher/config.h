// The launcher's configuration: command-line flags whose defaults come from the environment.
//
// loadConfig never exits and never prints: it returns either a Config or what the process
// should print and which status it should end with, so main does the exiting and tests can
// drive every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"
#include "base/url_policy.h"

namespace movra::launcher {

// The launcher's version text (the host agent has its own).
inline constexpr std::string_view Version = "dev";

// Where the agent reports when no server URL is configured.
inline constexpr std::string_view kDefaultMovraURL = "http://localhost:7655";

// Large enough that a host with 100 containers is collected in one wave.
inline constexpr int64_t kDefaultDockerConcurrency = 128;

// Built once by loadConfig, read-only afterwards.
struct Config {
  std::string MovraURL;  // trimmed, never empty
  std::string APIToken;  // trimmed, never empty
  Duration Interval{};   // handed to both modules unchecked (zero or negative pass through)
  std::string HostnameOverride;
  std::string AgentID;
  std::vector<std::string> Tags;  // in the order gathered, duplicates kept
  bool InsecureSkipVerify = false;
  movra::LogLevel LogLevel = movra::LogLevel::kInfo;
  movra::Logger Logger;  // the shared logger, set by main once it exists
  bool EnableHost = true;
  bool EnableDocker = false;
  // Engine requests in flight at once during a container pass; 1 is one after another.
  int64_t DockerConcurrency = kDefaultDockerConcurrency;
  // A PEM file of CA certificates trusted for the server in addition to the system's store.
  std::string CAFile;
  // One cycle of every enabled module, then exit: 0 when every report was accepted.
  bool Once = false;
  // Build each enabled module's report once and write it to standard output; nothing is sent,
  // no token is needed (APIToken may be empty), and log lines go to standard error.
  bool Print = false;
  // Where the host's root file system is mounted when the agent runs in a container; empty:
  // the agent reports the host it sees.
  std::string HostRoot;
  // After the first report, each module ticks at its own phase of the interval (from the
  // agent's identity) instead of one interval after the start.
  bool SpreadReports = true;
  // "auto", "cgroup" or "engine"; checked by the container module's construction.
  std::string DockerStatsSource = "auto";
  // The container engine addresses the environment names (DOCKER_HOST, CONTAINER_HOST,
  // PODMAN_HOST), trimmed; "" when unset. No flags: the container module takes them from here.
  std::string DockerHost;
  std::string ContainerHost;
  std::string PodmanHost;
  // The engine clients' standard environment beside DOCKER_HOST, trimmed; "" when unset.
  std::string DockerAPIVersion;
  std::string DockerCertPath;
  std::string DockerTLSVerify;
  // The system's temporary directory: TMPDIR as it stands, else (unset or empty) /tmp.
  std::string TempDir = "/tmp";
  // The process's argument list, program name included; set by main.
  std::vector<std::string> ProcessArguments;
  // The standard proxy environment, for the host module's exchanges with the server.
  ProxySettings Proxy;
};

// Reads one environment variable; an unset variable reads as "".
using Getenv = std::function<std::string(const char* name)>;

// Either a configuration to run with, or the end of the process: print `out` to standard
// output and `err` to standard error, then exit with `exitStatus`.
struct LoadResult {
  std::optional<Config> config;
  int exitStatus = 0;
  std::string out;
  std::string err;
  // Warnings about the configuration, for the log once it exists.
  std::vector<std::string> warnings;
};

// Why a token cannot be used ("" when it can): a token goes into two request headers, so a
// control character in it (CR and LF above all) would end one header and start another.
std::string tokenProblem(std::string_view token);

// args excludes the program name. Environment values are trimmed before use. The proxy
// variables come from proxyGetenv when given (as they stand: a blank upper-case one still hides
// its lower-case form), else from getenv.
LoadResult loadConfig(const std::vector<std::string>& args, const Getenv& getenv,
                      const Getenv& proxyGetenv = {});

// The MOVRA_TAGS value split on ",", then the tag flag values (never split); pieces trimmed,
// empty ones dropped, order and duplicates kept.
std::vector<std::string> gatherTags(std::string_view envTags,
                                    const std::vector<std::string>& flagTags);

// Trimmed and lower-cased; "" is info; otherwise the logger's level names or a number
// -128..127. Anything else is an error (the launcher then uses info without a message).
Result<movra::LogLevel> parseLogLevel(std::string_view text);

// The log-level flag's default: the LOG_LEVEL value when not blank, else "info".
std::string defaultLogLevel(std::string_view envValue);

}  // namespace movra::launcher
