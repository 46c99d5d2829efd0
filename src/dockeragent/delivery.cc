#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agents/docker/reply.h"
#include "base/retry_after.h"
#include "base/strings.h"
#include "base/url_policy.h"
#include "dockeragent/delivery_internal.h"
#include "utils/report_pause.h"

namespace movra::dockeragent {
namespace {

// Unsupported commands of one reply that get a warning line each.
constexpr size_t kLoggedUnsupportedCommands = 5;

}  // namespace

std::vector<HttpHeader> serverHeaders(const TargetConfig& target) {
  return {
      {"Content-Type", "application/json"},
      {"X-API-Token", target.Token},
      {"Authorization", "Bearer " + target.Token},
      {"User-Agent", fmt::format("{}/{}", kAgentName, Version)},
  };
}

// The header callback fills `head`, and that alone decides how a failure is reported: with a head,
// the response is returned with the partial body and the error beside it; without one, the error
// takes the response's place.
serverExchange exchangeWithServer(const HttpClient& client, const Context& ctx,
                                  const HttpRequest& req) {
  std::optional<HttpResponse> head;
  std::string body;
  const size_t cap = client.options().maxBodyBytes;
  Result<HttpResponse> resp = client.sendStreaming(
      ctx, req,
      [&head](const HttpResponse& h) {
        head = h;
        return Error();
      },
      [&body, cap](std::string_view chunk) {
        // Checked before appending, so the collected body never exceeds the cap. With a cap of 10
        // and 8 bytes held, a chunk of 2 fits, while a chunk of 3 is refused whole.
        if (body.size() + chunk.size() > cap) {
          return Error::New(fmt::format("response body exceeds {} bytes", cap));
        }
        body.append(chunk);
        return Error();
      });
  if (resp.ok()) {
    resp->body = std::move(body);
    return {std::move(resp), Error()};
  }
  if (!head) return {std::move(resp), Error()};
  head->body = std::move(body);
  return {std::move(*head), resp.error()};
}

std::string detectHostRemovedError(std::string_view body) {
  if (body.empty()) return "";
  Result<agents::docker::ErrorReply> reply = agents::docker::DecodeErrorReply(body);
  if (!reply.ok()) return "";
  // Both parts are needed: the same code also comes with ordinary complaints such as "bad
  // payload", which must not end the agent.
  if (toLower(reply->Code) == "invalid_report" &&
      toLower(reply->Error).find("was removed") != std::string::npos) {
    // Returned in the server's own spelling; the lower-case copies serve only the comparison.
    return reply->Error;
  }
  return "";
}

Error Agent::sendReport(const Context& ctx, const agents::docker::Report& report) {
  Result<std::string> payload = agents::docker::EncodeReport(report);
  if (!payload.ok()) return Error::wrap("marshal report", payload.error());

  Error err = targets_.deliver([&](const TargetConfig& target, std::optional<Duration>* wait) {
    return sendReportToTarget(ctx, target, *payload, wait);
  });
  if (!err.ok()) return err;

  int64_t containers = report.Containers ? static_cast<int64_t>(report.Containers->size()) : 0;
  logger_.debug()
      .i64("containers", containers)
      .i64("targets", static_cast<int64_t>(targets_.list().size()))
      .msg("Report sent to Movra targets");
  return Error();
}

Error Agent::sendReportToTarget(const Context& ctx, const TargetConfig& target,
                                const std::string& payload, std::optional<Duration>* retryAfter) {
  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/api/agents/docker/report", target.URL);
  req.headers = serverHeaders(target);
  req.body = payload;

  // Logged and wrapped as the target's name: without the URL's user information.
  const std::string shown = redactUrl(target.URL);
  // The exchange has ended, and its response been released, on every path out of here.
  serverExchange ex = exchangeWithServer(*httpClientFor(target), ctx, req);
  if (!ex.response.ok()) {
    return Error::wrap(fmt::format("target {}: send report", shown), ex.response.error());
  }
  const HttpResponse* resp = &*ex.response;

  if (resp->statusCode < 300) {
    if (!ex.readError.ok()) {
      return Error::wrap(fmt::format("target {}: read response", shown), ex.readError);
    }
    if (resp->body.empty()) return Error();
    Result<agents::docker::ReportResponse> reply = agents::docker::DecodeReportResponse(resp->body);
    if (!reply.ok()) {
      logger_.warn().err(reply.error()).str("target", shown).msg("Failed to decode Movra response");
      return Error();
    }
    if (!reply->Commands) return Error();
    // A reply may carry any number of commands we do not know: a few are logged one by one,
    // the rest as one count, so one reply cannot flood the log.
    size_t unsupported = 0;
    for (const agents::docker::Command& command : *reply->Commands) {
      const bool stop = toLower(command.Type) == "stop";
      if (!stop && ++unsupported > kLoggedUnsupportedCommands) continue;
      Error err = handleCommand(ctx, target, command);
      if (isError(err, ErrStopRequested())) return ErrStopRequested();
      if (!err.ok()) return err;
    }
    if (unsupported > kLoggedUnsupportedCommands) {
      logger_.warn()
          .u64("count", unsupported - kLoggedUnsupportedCommands)
          .msg("Skipped further unsupported control commands");
    }
    return Error();
  }

  if (std::string detail = detectHostRemovedError(resp->body); !detail.empty()) {
    logger_.warn()
        .str("hostID", identity_.hostID())
        .str("movraURL", shown)
        .str("detail", clipText(detail))
        .msg(
            "Movra rejected docker report because this host was previously removed. Allow the "
            "host to re-enroll from the Movra UI or rerun the installer with a docker:manage "
            "token.");
    return ErrStopRequested();
  }
  if (retryAfter) {
    *retryAfter = retryAfterDelay(resp->statusCode, resp->header("Retry-After"), env_.now(),
                                  utils::kMaxRetryAfter);
  }
  std::string text = clipText(trimSpaceView(resp->body));
  if (text.empty()) text = resp->status;
  return Error::New(fmt::format("target {}: movra responded {}: {}", shown, resp->status, text));
}

}  // namespace movra::dockeragent
