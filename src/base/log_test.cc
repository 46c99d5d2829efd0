/*
 * Drives the structured logger through in-memory sinks and checks the exact lines that arrive. An
 * event is built by chaining field calls and reaches the sink when msg() is called; the tests then
 * match the line against a regular expression or parse it as JSON. Together they cover key order
 * and escaping, the two level thresholds, whole lines under concurrent writers, and the parsing of
 * level names. The process-wide level is shared state, so the test that changes it restores it on
 * exit.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

namespace movra {
namespace {

// The sink holds a pointer to this object, so a Capture must outlive the loggers that use it and
// must stay where it is once sink() has been called.
struct Capture {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

// Restores the process-wide level a test changes.
struct GlobalLevelGuard {
  // Read when the guard is constructed, so the guard has to be declared before the test's first
  // setGlobalLogLevel call.
  LogLevel saved = globalLogLevel();
  ~GlobalLevelGuard() { setGlobalLogLevel(saved); }
};

TEST(Logger, KeyOrderAndValues) {
  Capture cap;
  Logger log = Logger(LogLevel::kInfo, cap.sink()).with("component", "host-agent");
  log.warn()
      .str("runtime", "docker")
      .i64("n", -3)
      .u64("u", 7)
      .f64("pct", 12.5)
      .f64("nan", std::numeric_limits<double>::quiet_NaN())
      .boolean("ok", true)
      .err(Error::New("boom \"x\""))
      .err(Error())
      .msg("Connected\nto runtime");
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& line = cap.lines[0];
  // The pattern fixes the order: level, the logger's own fields, the event's fields in call order,
  // then time and message. NaN is expected as a string because JSON has no such number, and the
  // empty Error must add no second "error" key. The time is matched by its shape only.
  std::regex re(
      R"re(\{"level":"warn","component":"host-agent","runtime":"docker","n":-3,"u":7,"pct":12.5,)re"
      R"re("nan":"NaN","ok":true,"error":"boom \\"x\\"","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
      R"re("message":"Connected\\nto runtime"\}\n)re");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  log.info().msg("");  // empty message: no "message" key
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(cap.lines[1]).contains("message"));
}

TEST(Logger, ThresholdsOfLoggerAndProcess) {
  GlobalLevelGuard guard;
  Capture cap;
  Logger log(LogLevel::kInfo, cap.sink());
  setGlobalLogLevel(LogLevel::kDebug);
  log.debug().msg("dropped");
  // This event never gets a msg(), so it adds no line to the count below.
  EXPECT_FALSE(log.debug().str("k", "v").enabled());
  log.info().msg("kept");
  log.fatal().msg("fatal does not exit");
  // The process level is still debug here, so lowering the logger alone is not enough: an event
  // must pass both thresholds.
  log.withLevel(LogLevel::kTrace).trace().msg("below global");
  setGlobalLogLevel(LogLevel::kTrace);
  log.withLevel(LogLevel::kTrace).trace().msg("trace");
  setGlobalLogLevel(LogLevel::kError);
  log.warn().msg("below global");
  log.panic().msg("panic does not abort");
  log.withLevel(LogLevel::kDisabled).panic().msg("disabled logger");
  ASSERT_EQ(cap.lines.size(), 4u);
  std::vector<std::string> msgs;
  for (const auto& l : cap.lines) msgs.push_back(nlohmann::json::parse(l)["message"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"kept", "fatal does not exit", "trace",
                                            "panic does not abort"}));
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  // The sink writes each line byte by byte: only the logger's serialisation keeps lines whole.
  std::string out;
  Logger base(LogLevel::kInfo, [&out](std::string_view l) {
    for (char c : l) {
      out.push_back(c);
      // Yielding in the middle of a line invites another thread to run there, which makes a
      // missing lock likely to show.
      if (c == ',') std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a derived logger, but all of them end in the one sink and append to the
    // same string.
    threads.emplace_back([log = base.with("w", std::to_string(t))] {
      for (int i = 0; i < 200; ++i) log.info().i64("i", i).msg("Line");
    });
  }
  for (auto& th : threads) th.join();
  size_t count = 0, start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    auto j = nlohmann::json::parse(out.substr(start, nl - start));  // throws if mixed
    EXPECT_EQ(j["message"], "Line");
    ++count;
    start = nl + 1;
  }
  // Lost lines would still parse, so the total of 1600 is checked as well.
  EXPECT_EQ(count, 8u * 200u);
}

TEST(ParseLevel, NamesNumbersAndErrors) {
  struct Case {
    std::string in;
    LogLevel want;
  } ok[] = {{"trace", LogLevel::kTrace},
            {"DEBUG", LogLevel::kDebug},
            {"Info", LogLevel::kInfo},
            {"warn", LogLevel::kWarn},
            {"error", LogLevel::kError},
            {"FATAL", LogLevel::kFatal},
            {"panic", LogLevel::kPanic},
            {"Disabled", LogLevel::kDisabled},
            {"", LogLevel::kNoLevel},
            {"2", LogLevel::kWarn},
            {"-1", LogLevel::kTrace},
            {"-128", static_cast<LogLevel>(-128)},
            {"127", static_cast<LogLevel>(127)},
            {"+2", LogLevel::kWarn},
            {"+127", static_cast<LogLevel>(127)}};
  for (const auto& c : ok) {
    Result<LogLevel> got = parseLevel(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // The numeric cases sit just outside -128 to 127 or carry a bad sign; the others show that
  // spaces, aliases and hexadecimal are refused.
  for (std::string bad :
       {"verbose", "128", "-129", "1.5", "+", "++1", "+-1", "+128", " info", "warning", "0x1"}) {
    Result<LogLevel> got = parseLevel(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().text(), "Unknown Level String: '" + bad + "', defaulting to NoLevel");
  }
}

}  // namespace
}  // namespace movra
