/*
 * Builds each log line as one JSON object in a string and hands it, finished, to a sink. Asking a
 * Logger for an event settles at once whether the line is wanted, from the logger's own level and
 * the process-wide one. An unwanted event stays empty and its field calls return immediately; a
 * wanted one starts with its level and the logger's fields, takes the caller's, and is closed and
 * written once by msg(). The event keeps a plain pointer to its logger, so the logger must outlive
 * that call.
 */
#include "base/log.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"

namespace movra {

namespace {

// Relaxed order is enough for this value, since no other data is published through it.
std::atomic<int8_t> gGlobalLevel{static_cast<int8_t>(LogLevel::kDebug)};

void stdoutSink(std::string_view line) { writeAll(1, line); }

// Every copy of a logger shares one sink and one lock, so whole lines never interleave even
// when a sink writes in pieces.
std::shared_ptr<LogSink> makeSink(LogSink sink) {
  // Calling an empty std::function throws, so a missing sink is replaced here, once.
  if (!sink) sink = stdoutSink;
  // std::function needs a copyable callable and a mutex is not one, hence the shared_ptr around
  // it. The lock is held while the sink runs, so a sink must not log through the same family of
  // loggers.
  return std::make_shared<LogSink>(
      [mu = std::make_shared<std::mutex>(), s = std::move(sink)](std::string_view line) {
        std::lock_guard<std::mutex> lock(*mu);
        s(line);
      });
}

// Expects buf to start with the opening brace: a size of 1 means no member yet, so no comma.
void appendKey(std::string& buf, std::string_view key) {
  if (buf.size() > 1) buf.push_back(',');  // past the opening brace
  buf.append(jsonQuote(key));
  buf.push_back(':');
}

}  // namespace

std::string_view logLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kPanic:
      return "panic";
    // Also reached by numeric levels without a name, such as 42; LogEvent tells them from kNoLevel
    // itself.
    default:
      return "";
  }
}

Result<LogLevel> parseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug},       {"info", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"error", LogLevel::kError},       {"fatal", LogLevel::kFatal},
      {"panic", LogLevel::kPanic}, {"disabled", LogLevel::kDisabled},
  };
  if (text.empty()) return LogLevel::kNoLevel;
  for (const auto& [name, level] : kNames) {
    if (equalFold(text, name)) return level;
  }
  // A signed number's usual text allows a "+" that from_chars does not: "+2" is warn.
  std::string_view digits = text;
  // A second sign is refused because stripping the plus from "+-2" would leave a valid "-2". A
  // lone "+" stays and fails to parse.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects "2x", and the range check must come before the narrowing, where 300
  // would turn into 44.
  if (ec == std::errc() && ptr == digits.data() + digits.size() && value >= -128 && value <= 127) {
    return static_cast<LogLevel>(static_cast<int8_t>(value));
  }
  return Error::New("Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel");
}

void setGlobalLogLevel(LogLevel l) {
  gGlobalLevel.store(static_cast<int8_t>(l), std::memory_order_relaxed);
}

LogLevel globalLogLevel() {
  return static_cast<LogLevel>(gGlobalLevel.load(std::memory_order_relaxed));
}

// ---- LogEvent ----

LogEvent::LogEvent(const Logger* logger, LogLevel level, bool enabled)
    : logger_(logger), level_(level), enabled_(enabled) {
  if (!enabled_) return;
  buf_.reserve(256);
  buf_.push_back('{');
  std::string_view name = logLevelName(level);
  if (!name.empty()) {
    buf_.append("\"level\":");
    buf_.append(jsonQuote(name));
  } else if (level != LogLevel::kNoLevel) {
    // A numeric level from the command line has no name: show its number.
    buf_.append("\"level\":\"");
    buf_.append(std::to_string(static_cast<int>(level)));
    buf_.push_back('"');
  }
  // With kNoLevel the buffer is still just "{", so the stored leading comma is cut off.
  if (!logger->fields_.empty()) {
    // The logger's fields are stored with a leading comma.
    buf_.append(buf_.size() > 1 ? std::string_view(logger->fields_)
                                : std::string_view(logger->fields_).substr(1));
  }
}

LogEvent::LogEvent(LogEvent&& o) noexcept
    : logger_(o.logger_), level_(o.level_), enabled_(o.enabled_), buf_(std::move(o.buf_)) {
  // Leaves the moved-from event inert, so only the new one can write the line.
  o.enabled_ = false;
}

LogEvent::~LogEvent() = default;

LogEvent& LogEvent::str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_.append(jsonQuote(value));
  return *this;
}

LogEvent& LogEvent::i64(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_.append(std::to_string(value));
  return *this;
}

LogEvent& LogEvent::u64(std::string_view key, uint64_t value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_.append(std::to_string(value));
  return *this;
}

LogEvent& LogEvent::f64(std::string_view key, double value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  // JSON has no such numbers, and formatJsonFloat would reduce all three to null; quoted names
  // keep them apart.
  if (std::isnan(value)) {
    buf_.append("\"NaN\"");
  } else if (std::isinf(value)) {
    buf_.append(value > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    buf_.append(formatJsonFloat(value));
  }
  return *this;
}

LogEvent& LogEvent::boolean(std::string_view key, bool value) {
  if (!enabled_) return *this;
  appendKey(buf_, key);
  buf_.append(value ? "true" : "false");
  return *this;
}

LogEvent& LogEvent::err(const Error& e) {
  // Success adds no field, so callers can chain err() without testing first.
  if (!enabled_ || e.ok()) return *this;
  return str("error", e.text());
}

void LogEvent::msg(std::string_view message) {
  if (!enabled_) return;
  // Cleared before the object is closed, which also stops later field calls from adding text after
  // the brace.
  enabled_ = false;  // a second msg() writes nothing
  appendKey(buf_, "time");
  buf_.append(jsonQuote(formatRFC3339Seconds(Time::nowLocal())));
  if (!message.empty()) {
    appendKey(buf_, "message");
    buf_.append(jsonQuote(message));
  }
  buf_.append("}\n");
  logger_->write(buf_);
}

// ---- Logger ----

Logger::Logger() : Logger(LogLevel::kInfo) {}

Logger::Logger(LogLevel level, LogSink sink) : level_(level), sink_(makeSink(std::move(sink))) {}

// The pair is encoded once here and then copied as it is into each event. The original logger is
// unchanged, and a repeated key is added again, not replaced.
Logger Logger::with(std::string_view key, std::string_view value) const {
  Logger copy = *this;
  copy.fields_.push_back(',');
  copy.fields_.append(jsonQuote(key));
  copy.fields_.push_back(':');
  copy.fields_.append(jsonQuote(value));
  return copy;
}

Logger Logger::withLevel(LogLevel level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

bool Logger::enabled(LogLevel l) const {
  // kDisabled is tested apart because it is the number 7: by comparison alone an event at 7 or
  // above would pass a disabled threshold.
  if (l == LogLevel::kDisabled || level_ == LogLevel::kDisabled) return false;
  LogLevel global = globalLogLevel();
  if (global == LogLevel::kDisabled) return false;
  // The stricter threshold wins: with the logger at kInfo (1) and the global level at kError (3),
  // a kWarn (2) event is dropped.
  return static_cast<int>(l) >= static_cast<int>(level_) &&
         static_cast<int>(l) >= static_cast<int>(global);
}

LogEvent Logger::event(LogLevel l) const { return LogEvent(this, l, enabled(l)); }

void Logger::write(std::string_view line) const { (*sink_)(line); }

}  // namespace movra
