// The servers reports go to, and the pause they asked for with the last report.
//
// Owned by the report cycle; one writer (the module's own task), no locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace movra::dockeragent {

// "docker host stop requested": a carried-out stop command or a server that refused the host
// as removed. Recognised through wrapping with isError().
const Error& ErrStopRequested();

// One server target.
struct TargetConfig {
  std::string URL;  // no trailing "/" after normalisation
  std::string Token;
  bool InsecureSkipVerify = false;
  bool operator==(const TargetConfig&) const = default;
};

class deliveryTargets {
 public:
  deliveryTargets() = default;
  explicit deliveryTargets(std::vector<TargetConfig> targets) : targets_(std::move(targets)) {}

  const std::vector<TargetConfig>& list() const { return targets_; }
  // The first target, or an all-empty one when there is none.
  TargetConfig primary() const { return targets_.empty() ? TargetConfig{} : targets_.front(); }

  // Sends one report: send(target, &wait) for each target in order, where wait receives the
  // pause an overloaded target asked for. A send that asks for a stop (ErrStopRequested) ends the
  // round with that; the other failures are joined in target order once every target was served.
  using sendFunc = std::function<Error(const TargetConfig&, std::optional<Duration>* wait)>;
  Error deliver(const sendFunc& send);

  // The pause the servers asked for with the last report (Retry-After of a 429 or 503): set
  // only when every target asked, to the shortest, since one busy server must not keep the
  // report from the others; empty otherwise, and empty again until the next round decides.
  const std::optional<Duration>& serverWait() const { return serverWait_; }
  void forgetServerWait() { serverWait_.reset(); }

 private:
  std::vector<TargetConfig> targets_;
  std::optional<Duration> serverWait_;
};

}  // namespace movra::dockeragent
