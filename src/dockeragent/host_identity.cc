/*
 * Keeps the host's reported identity, choosing the host ID again at each observed engine reply
 * from candidates in a fixed order where the agent ID comes first.
 */
#include "dockeragent/host_identity.h"

#include <initializer_list>
#include <utility>

namespace movra::dockeragent {

namespace {

// Returns a reference, so the empty fallback is static rather than local.
const std::string& firstKnown(std::initializer_list<const std::string*> candidates) {
  static const std::string none;
  for (const std::string* c : candidates) {
    if (!c->empty()) return *c;
  }
  return none;
}

}  // namespace

hostIdentity::hostIdentity(std::string agentID, std::string machineID, std::string hostName,
                           int64_t cpuCount)
    : agentID_(std::move(agentID)),
      machineID_(std::move(machineID)),
      hostName_(std::move(hostName)),
      cpuCount_(cpuCount) {
  // Reads the members because the parameters have been moved from.
  hostID_ = firstKnown({&agentID_, &machineID_, &hostName_});
}

void hostIdentity::observeEngine(const std::string& engineID, int64_t cpuCount) {
  cpuCount_ = cpuCount;
  hostID_ = firstKnown({&agentID_, &engineID, &machineID_, &hostName_});
}

}  // namespace movra::dockeragent
