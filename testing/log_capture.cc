/*
 * Gathers log lines in a mutex-guarded store and answers queries from snapshots: lines() parses
 * what rawLines() copied, and find() filters that.
 */
#include "testing/log_capture.h"

namespace movra::testing {

Logger LogCapture::logger(LogLevel level) const {
  // The lambda captures this pointer copy rather than the capture object, so the store lives as
  // long as the logger.
  std::shared_ptr<Store> store = store_;
  return Logger(level, [store](std::string_view line) {
    std::lock_guard<std::mutex> lock(store->mu);
    store->lines.emplace_back(line);
  });
}

std::vector<std::string> LogCapture::rawLines() const {
  std::lock_guard<std::mutex> lock(store_->mu);
  return store_->lines;
}

std::vector<nlohmann::json> LogCapture::lines() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : rawLines()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> LogCapture::find(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& j : lines()) {
    if (j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

size_t LogCapture::countContaining(std::string_view text) const {
  size_t n = 0;
  // The comparison adds 0 or 1, so a line holding the text twice counts once.
  for (const std::string& line : rawLines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace movra::testing
