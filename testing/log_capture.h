// LogCapture: the lines a Logger writes, kept for assertions.
//
// Copies share one store, and every Logger made by logger() holds it too, so a logger handed to
// an agent may outlive the capture (a task still logging while the test ends frees nothing in
// use). Safe to write from any thread while the test reads.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace movra::testing {

class LogCapture {
 public:
  // A logger writing into this capture, at the given threshold (by default the agent's own).
  Logger logger(LogLevel level = LogLevel::kInfo) const;
  // Every line as written, in order.
  std::vector<std::string> rawLines() const;
  // Every line, parsed (each line is one JSON object).
  std::vector<nlohmann::json> lines() const;
  // The parsed lines whose "message" is exactly this.
  std::vector<nlohmann::json> find(const std::string& message) const;
  // How many lines contain this text anywhere.
  size_t countContaining(std::string_view text) const;

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

}  // namespace movra::testing
