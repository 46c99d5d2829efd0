// A failure that recurs every cycle, logged at debug once per cause.
//
// The report leaves the part empty (or 0) as it always does; the note says why, once: again
// only when the cause's text changes, or after the part was read again in between.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace movra::dockeragent {

class causeNote {
 public:
  void failed(const Logger& logger, const Error& why, std::string_view message) {
    if (last_ == why.text()) return;
    last_ = why.text();
    logger.debug().err(why).msg(message);
  }
  void succeeded() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace movra::dockeragent
