// Internals of the host agent, declared for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/host/report.h"
#include "hostagent/agent.h"

namespace movra::hostagent {

// The sources New uses: those of the host source, and Collect from it.
Sources defaultSources(const hostmetrics::Source& host);

// New with the given sources (every member must be set).
Result<std::unique_ptr<Agent>> newWithSources(Config cfg, Sources sources);

// The single-report mode: one process().
Error runOnce(const Agent& a, const Context& ctx);
// One cycle: build, send, log at debug. Errors "build report: <cause>", "send report: <cause>".
// retryAfter, when given, receives the wait an overloaded server asked for (retryAfterDelay);
// failures as for buildReport.
Error process(const Agent& a, const Context& ctx, std::optional<Duration>* retryAfter = nullptr,
              hostmetrics::FailureLog* failures = nullptr);
// Under a 10 s deadline derived from ctx. Error "collect metrics: <cause>". The parts the
// collection left empty go to the log through failures (every one of them when none is given).
Result<agents::host::Report> buildReport(const Agent& a, const Context& ctx,
                                         hostmetrics::FailureLog* failures = nullptr);
// One POST. Errors "marshal report: <cause>", "create request: <cause>", "send request: <cause>",
// "movra responded with status <code reason>". retryAfter as for process.
Error sendReport(const Agent& a, const Context& ctx, const agents::host::Report& r,
                 std::optional<Duration>* retryAfter = nullptr);

// Trimmed, lower-cased; "darwin" becomes "macos".
std::string normalisePlatform(std::string_view platform);
// Whole seconds, fraction dropped.
int64_t intervalSeconds(Duration d);
// Trimmed, empty ones dropped, later duplicates dropped.
std::vector<std::string> normaliseTags(const std::vector<std::string>& tags);
// The processor architecture this program is built for, by its short name (amd64, arm64...).
std::string_view buildArchitecture();

}  // namespace movra::hostagent
