// Logger: one JSON object per line on standard output, each line in one write(2).
//
// Keys in this order: "level", the logger's own fields (e.g. "component"), the event's fields
// in the order added, "time" (local time, RFC 3339 to whole seconds, offset or Z), "message"
// (left out when empty). A line is written only when its level is at least the logger's level
// and the process-wide minimum level. An event below the threshold costs a comparison: its
// field methods do nothing.
//
//   log.info().str("runtime", kind).err(e).msg("Connected to container runtime");
//
// Thread-safety: a Logger may be copied and used from every thread at once; lines never
// interleave. Copies share the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace movra {

enum class LogLevel : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", ..., "panic"; "" for kNoLevel and kDisabled.
std::string_view logLevelName(LogLevel l);
// The names trace, debug, info, warn, error, fatal, panic, disabled (any case) or a whole
// decimal number -128..127; the empty text is kNoLevel. Otherwise an error
// ("Unknown Level String: '<text>', defaulting to NoLevel").
Result<LogLevel> parseLevel(std::string_view text);

// Process-wide minimum level; initially kDebug... (a value below every level a line can have
// is kTrace; the initial value is kDebug as the container module's construction expects).
void setGlobalLogLevel(LogLevel l);
LogLevel globalLogLevel();

// Where whole lines go (each ends with "\n"; calls are serialised per logger family). The
// default sink writes to file descriptor 1 with one write(2).
using LogSink = std::function<void(std::string_view line)>;

class Logger;

class LogEvent {
 public:
  LogEvent(LogEvent&&) noexcept;
  LogEvent& operator=(LogEvent&&) = delete;
  ~LogEvent();  // an event never finished with msg() is dropped

  LogEvent& str(std::string_view key, std::string_view value);
  LogEvent& i64(std::string_view key, int64_t value);
  LogEvent& u64(std::string_view key, uint64_t value);
  LogEvent& f64(std::string_view key, double value);  // non-finite: "NaN", "+Inf", "-Inf" strings
  LogEvent& boolean(std::string_view key, bool value);
  LogEvent& err(const Error& e);  // "error": text; nothing when e is success
  // Finishes the line (adds "time" and "message") and writes it.
  void msg(std::string_view message);
  bool enabled() const { return enabled_; }

 private:
  friend class Logger;
  LogEvent(const Logger* logger, LogLevel level, bool enabled);
  const Logger* logger_;
  LogLevel level_;
  bool enabled_;
  std::string buf_;
};

class Logger {
 public:
  // A logger writing to standard output at kInfo.
  Logger();
  explicit Logger(LogLevel level, LogSink sink = nullptr);

  // A copy with one more field on every line (after "level" and earlier fields).
  Logger with(std::string_view key, std::string_view value) const;
  // A copy with another threshold.
  Logger withLevel(LogLevel level) const;
  LogLevel level() const { return level_; }

  bool enabled(LogLevel l) const;
  LogEvent trace() const { return event(LogLevel::kTrace); }
  LogEvent debug() const { return event(LogLevel::kDebug); }
  LogEvent info() const { return event(LogLevel::kInfo); }
  LogEvent warn() const { return event(LogLevel::kWarn); }
  LogEvent error() const { return event(LogLevel::kError); }
  LogEvent fatal() const { return event(LogLevel::kFatal); }  // does not exit
  LogEvent panic() const { return event(LogLevel::kPanic); }  // does not abort
  LogEvent event(LogLevel l) const;

  // Writes one finished line through the sink.
  void write(std::string_view line) const;

 private:
  LogLevel level_;
  std::string fields_;  // pre-encoded `,"k":"v"` pairs
  std::shared_ptr<LogSink> sink_;
  friend class LogEvent;
};

}  // namespace movra
