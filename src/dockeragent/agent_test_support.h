// Test support for the container module: /info documents for testing::FakeEngine, a fake
// systemctl, and a way to build an Agent against them.
#pragma once

#include <memory>
#include <mutex>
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

// A fake systemctl behind the agent's command runner: records each call's arguments, answers
// with `output` and exit `status` (or ends by SIGKILL when status is "kill"; with
// "hang-on-stop", `stop` waits two minutes for its context and then records "finished"; with
// "fail-on-stop", only `stop` fails, with status 1; with "term-on-stop", `stop` ends by
// SIGTERM, as systemd ends it when it stops our own unit). After remove(), systemctl is not
// installed. The runner shares the fake's state, so it may outlive the fake.
class FakeSystemctl {
 public:
  void set(const std::string& status, const std::string& output) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->status = status;
    state_->output = output;
  }
  void remove() {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->installed = false;
  }
  std::string calls() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->calls;
  }
  commandRunner runner() const {
    return [state = state_](const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) -> Result<commandRun> {
      std::unique_lock<std::mutex> l(state->mu);
      if (program != "systemctl" || !state->installed) return commandRun{false, {}};
      for (size_t i = 0; i < args.size(); ++i) state->calls += (i > 0 ? " " : "") + args[i];
      state->calls += "\n";
      const bool stop = !args.empty() && args[0] == "stop";
      commandRun run;
      run.result.output = state->output;
      if (state->status == "kill" || (stop && state->status == "term-on-stop")) {
        run.result.exitStatus = -1;
        run.result.signal = state->status == "kill" ? 9 : 15;
      } else if (state->status == "fail-on-stop" || state->status == "term-on-stop") {
        run.result.exitStatus = stop ? 1 : 0;
      } else if (state->status == "hang-on-stop") {
        if (stop) {
          l.unlock();
          if (ctx.waitFor(std::chrono::minutes(2))) return ctx.err();
          l.lock();
          state->calls += "finished\n";
        }
      } else {
        run.result.exitStatus = std::stoi(state->status);
      }
      return run;
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::string status = "0", output, calls;
    bool installed = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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
  env.commands = [](const Context&, const std::string&, const std::vector<std::string>&) {
    return Result<commandRun>(commandRun{false, {}});  // no systemctl
  };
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
