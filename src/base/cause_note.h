// A failure that recurs every cycle, logged at debug once per cause.
//
// The caller leaves the part empty (or 0) as it always does; the note says why, once: again
// only when the cause's text changes, or after the part was read again in between. Fields the
// line should carry besides "error" come with the logger (Logger::with). Not for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace movra {

class CauseNote {
 public:
  // Logs why at debug with message, unless the last call was a failure with the same text.
  void failed(const Logger& logger, const Error& why, std::string_view message) {
    std::string text = why.text();
    if (last_ == text) return;
    logger.debug().err(why).msg(message);
    last_ = std::move(text);
  }
  // The part was read: its next failure is news whatever its cause.
  void succeeded() { last_.reset(); }

 private:
  std::optional<std::string> last_;  // the text of the last failure's cause; none after success
};

}  // namespace movra
