#include "dockeragent/delivery_targets.h"

namespace movra::dockeragent {

const Error& ErrStopRequested() {
  static const Error err = Error::New("docker host stop requested");
  return err;
}

Error deliveryTargets::deliver(const sendFunc& send) {
  serverWait_.reset();
  std::optional<Duration> shortestWait;
  bool everyTargetAsked = !targets_.empty();
  std::vector<Error> failures;
  for (const TargetConfig& target : targets_) {
    std::optional<Duration> wait;
    Error err = send(target, &wait);
    if (isError(err, ErrStopRequested())) return ErrStopRequested();
    if (!err.ok()) failures.push_back(err);
    if (!wait) everyTargetAsked = false;
    if (wait && (!shortestWait || *wait < *shortestWait)) shortestWait = wait;
  }
  if (everyTargetAsked) serverWait_ = shortestWait;
  if (!failures.empty()) return joinErrors(failures);
  return Error();
}

}  // namespace movra::dockeragent
