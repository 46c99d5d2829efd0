// What the module reports the host as: its machine ID and name, read once at start, and the
// host identifier and CPU count, which follow the engine's /info.
//
// Owned by the report cycle; one writer (the module's own task), no locks.
#pragma once

#include <cstdint>
#include <string>

namespace movra::dockeragent {

class hostIdentity {
 public:
  hostIdentity() = default;
  // agentID: the configured one ("" none); machineID and hostName "" when unknown; cpuCount:
  // the engine's at connection. Until the engine is observed, the host identifier is the first
  // of agentID, machineID and hostName that is known.
  hostIdentity(std::string agentID, std::string machineID, std::string hostName, int64_t cpuCount);

  // A cycle's /info: the engine's ID ("" when it cannot identify the host: Podman makes up a new
  // one at every /info) and CPU count. The host identifier becomes the first known of the agent
  // ID, the engine ID, the machine ID and the host name.
  void observeEngine(const std::string& engineID, int64_t cpuCount);

  const std::string& machineID() const { return machineID_; }
  const std::string& hostName() const { return hostName_; }
  const std::string& hostID() const { return hostID_; }
  int64_t cpuCount() const { return cpuCount_; }

 private:
  std::string agentID_;
  std::string machineID_;
  std::string hostName_;
  std::string hostID_;
  int64_t cpuCount_ = 0;
};

}  // namespace movra::dockeragent
