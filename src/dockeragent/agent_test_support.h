// Test support for the container module: /info documents for testing::FakeEngine, a fake
// systemctl, and a way to build an Agent against them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dockeragent/agent.h"
#include "hostmetrics/collector.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent::testsupport {

using testing::LogCapture;

// A fake systemctl first on PATH: records its arguments, prints `output`, exits with `status`
// (or kills itself when status is "kill"; with "hang-on-stop", `stop` sleeps two minutes
// and then records "finished"; with "fail-on-stop", only `stop` fails, with status 1; with
// "term-on-stop", `stop` ends by SIGTERM, as systemd ends it when it stops our own unit).
class FakeSystemctl {
 public:
  FakeSystemctl() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (dir_.path() + "/bin").c_str(), 1);
    set("0", "");
  }
  ~FakeSystemctl() { setenv("PATH", oldPath_.c_str(), 1); }
  void set(const std::string& status, const std::string& output) {
    dir_.write("output", output);
    std::string exit = status == "kill" ? "kill -9 $$" : "exit " + status;
    if (status == "fail-on-stop") exit = "if [ \"$1\" = stop ]; then exit 1; fi\nexit 0";
    if (status == "term-on-stop") exit = "if [ \"$1\" = stop ]; then kill -TERM $$; fi\nexit 0";
    if (status == "hang-on-stop") {
      exit = "if [ \"$1\" = stop ]; then sleep 120; echo finished >> '" + dir_.path() +
             "/calls'; fi\nexit 0";
    }
    dir_.write("bin/systemctl",
               "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@\" >> '" + dir_.path() + "/calls'\ncat '" +
                   dir_.path() + "/output'\n" + exit + "\n",
               0755);
  }
  void remove() { std::filesystem::remove(dir_.path() + "/bin/systemctl"); }
  std::string calls() const { return testing::readFile(dir_.path() + "/calls"); }

 private:
  testing::TempDir dir_;
  std::string oldPath_;
};

inline const char* kDockerInfo =
    R"J({"ID":"docker-engine-id","Name":"engine-host","ServerVersion":"20.10.24",)J"
    R"J("OperatingSystem":"Debian GNU/Linux 12 (bookworm)","KernelVersion":"6.1.0",)J"
    R"J("Architecture":"x86_64","NCPU":4,"MemTotal":8000000000,"InitBinary":"docker-init",)J"
    R"J("Swarm":{"NodeID":"","LocalNodeState":"inactive","ControlAvailable":false}})J";
// A real Podman 4.3 /info names Podman nowhere that the document tests look at.
inline const char* kPodmanInfo =
    R"J({"ID":"random-per-call","Name":"engine-host","ServerVersion":"4.3.1",)J"
    R"J("OperatingSystem":"debian","KernelVersion":"6.1.0","Architecture":"amd64","NCPU":2,)J"
    R"J("MemTotal":4000000000,"InitBinary":"","Swarm":{"NodeID":"","LocalNodeState":"inactive"}})J";

// A Config for one target, logging into the capture at debug (so the process-wide level stays).
inline Config testConfig(const std::string& url, const LogCapture& logs) {
  Config c;
  c.MovraURL = url;
  c.APIToken = "secret-token";
  c.DisableAutoUpdate = true;
  c.IncludeContainers = c.IncludeServices = c.IncludeTasks = true;
  c.HostnameOverride = "test-host";
  c.LogLevel = LogLevel::kDebug;
  c.Logger = logs.logger(LogLevel::kTrace);
  return c;
}

// Seams pointing at the engine and at a temporary root; no live host data.
inline agentEnvironment testEnvironment(const std::string& engineHost, const std::string& root) {
  agentEnvironment env;
  env.runtimeCandidates = [engineHost](const RuntimeKind&) {
    return std::vector<runtimeCandidate>{{engineHost, "test engine", false}};
  };
  env.host = hostmetrics::Paths{root};
  env.systemdService = "movra-docker-agent";
  env.unraidStartupScript = root + "/boot/config/go.d/movra-docker-agent.sh";
  env.logFile = root + "/var/log/movra-docker-agent.log";
  env.delayedStopAfter = std::chrono::milliseconds(1);
  env.stopSignalGrace = std::chrono::milliseconds(1);
  env.collectHostMetrics = [](const Context&) -> Result<hostmetrics::Snapshot> {
    hostmetrics::Snapshot s;
    s.CPUUsagePercent = 12.5;
    s.LoadAverage = {0.5, 0.25, 0.125};
    return s;
  };
  return env;
}

}  // namespace movra::dockeragent::testsupport
