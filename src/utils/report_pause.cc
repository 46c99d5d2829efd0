#include "utils/report_pause.h"

namespace movra::utils {

void PauseReports(const Logger& logger, Ticker& ticker, Duration wait, const Error& why,
                  const Time& wallNow) {
  const Time next = skipFor(ticker, wait, Ticker::Clock::now(), wallNow);
  logger.warn()
      .err(why)
      .i64("retryAfterSeconds", std::chrono::duration_cast<std::chrono::seconds>(wait).count())
      .str("nextReport", formatRFC3339Seconds(next.local()))
      .msg("Server asked to retry later; reports paused");
}

}  // namespace movra::utils
