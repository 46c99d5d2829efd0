#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agents/docker/reply.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "dockeragent/commands_internal.h"
#include "dockeragent/delivery_internal.h"

namespace movra::dockeragent {

namespace {

Error runSystemctl(const Context& ctx, const commandRunner& run, const std::string& verb,
                   const std::string& service) {
  Result<commandRun> ran = run(ctx, "systemctl", {verb, service});
  if (!ran.ok()) {
    return Error::withCause(
        fmt::format("systemctl {} {}: {} ()", verb, service, ran.error().text()), ran.error());
  }
  if (!ran->found) return Error();  // no systemd: nothing to disable or stop
  const CommandResult& r = ran->result;
  if (r.success()) return Error();

  std::string output = trimSpace(r.output);
  std::string lower = toLower(output);
  if (r.exitStatus == 5 || lower.find("could not be found") != std::string::npos ||
      lower.find("not-found") != std::string::npos) {
    return Error();  // the unit does not exist
  }
  if (lower.find("access denied") != std::string::npos ||
      lower.find("permission denied") != std::string::npos) {
    if (verb == "disable") {
      return Error::New(fmt::format(
          "systemctl disable {}: access denied. Run 'sudo systemctl disable --now {}' or rerun "
          "the installer with sudo so it can install the polkit rule (systemctl output: {})",
          service, service, output));
    }
    return Error::New(fmt::format(
        "systemctl stop {}: access denied. Run 'sudo systemctl stop {}' or rerun the installer "
        "with sudo so it can install the polkit rule (systemctl output: {})",
        service, service, output));
  }
  Error failure = Error::New(describeExit(r));
  return Error::withCause(
      fmt::format("systemctl {} {}: {} ({})", verb, service, failure.text(), output), failure);
}

}  // namespace

Error disableSystemdService(const Context& ctx, const commandRunner& run,
                            const std::string& service) {
  return runSystemctl(ctx, run, "disable", service);
}

Error stopSystemdService(const Context& ctx, const commandRunner& run, const std::string& service) {
  return runSystemctl(ctx, run, "stop", service);
}

Error removeFileIfExists(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return Error();
  int e = errno;
  if (e == ENOENT) return Error();
  return osError(fmt::format("remove {}", path), e);
}

std::string escapePathSegment(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // "." and ".." would still walk the path.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

Error Agent::handleCommand(const Context& ctx, const TargetConfig& target,
                           const agents::docker::Command& command) {
  if (toLower(command.Type) == "stop") return handleStopCommand(ctx, target, command);
  logger_.warn().str("command", clipText(command.Type)).msg("Received unsupported control command");
  return Error();
}

Error Agent::handleStopCommand(const Context& ctx, const TargetConfig& target,
                               const agents::docker::Command& command) {
  logger_.info().str("commandID", clipText(command.ID)).msg("Received stop command from Movra");

  if (Error err = disableSelf(ctx); !err.ok()) {
    logger_.error().err(err).msg("Failed to disable movra-docker-agent service");
    if (Error ackErr = sendCommandAck(ctx, target, command.ID, "failed", err.text());
        !ackErr.ok()) {
      logger_.error().err(ackErr).msg("Failed to send failure acknowledgement to Movra");
    }
    return Error();  // keep running and reporting
  }

  if (Error ackErr = sendCommandAck(ctx, target, command.ID, "completed", "Agent shutting down");
      !ackErr.ok()) {
    return Error::wrap("send stop acknowledgement", ackErr);
  }
  logger_.info().msg("Stop command acknowledged; terminating agent");

  // The stop must not depend on the report's context: the delay is never cut short. systemctl
  // itself runs under the module's context, which only the process's stop signal ends: a
  // `systemctl stop` of our own unit waits for this very process to exit, so it must not be
  // able to hold up the exit (the Agent joins this task before it goes away).
  Context stopCtx = Context::background();
  {
    std::lock_guard<std::mutex> lock(bgMu_);
    if (moduleCtx_) stopCtx = *moduleCtx_;
  }
  startBackground([this, stopCtx] {
    Context::background().waitFor(env_.delayedStopAfter);
    const bool endedBefore = stopCtx.done();
    Error err = stopSystemdService(stopCtx, env_.commands, env_.systemdService);
    if (err.ok()) return;
    // Our own `systemctl stop` ends this process (and systemctl with it) with a SIGTERM, which
    // cancels the module's context: that is the stop working, not a failure.
    if (!endedBefore && stopCtx.waitFor(env_.stopSignalGrace)) {
      logger_.debug().err(err).msg("Service stop under way, agent is exiting");
      return;
    }
    logger_.warn().err(err).msg("Failed to stop systemd service, agent will exit normally");
  });
  return ErrStopRequested();
}

Error Agent::disableSelf(const Context& ctx) {
  if (Error err = disableSystemdService(ctx, env_.commands, env_.systemdService); !err.ok())
    return err;
  if (Error err = removeFileIfExists(env_.unraidStartupScript); !err.ok()) {
    logger_.warn().err(err).msg("Failed to remove Unraid startup script");
  }
  (void)removeFileIfExists(env_.logFile);
  return Error();
}

Error Agent::sendCommandAck(const Context& ctx, const TargetConfig& target,
                            const std::string& commandID, const std::string& status,
                            const std::string& message) {
  if (identity_.hostID().empty()) {
    return Error::New("host identifier unavailable; cannot acknowledge command");
  }
  agents::docker::CommandAck ack;
  ack.HostID = identity_.hostID();
  ack.Status = status;
  ack.Message = message;
  Result<std::string> body = agents::docker::EncodeCommandAck(ack);
  if (!body.ok()) return Error::wrap("marshal command acknowledgement", body.error());

  HttpRequest req;
  req.method = "POST";
  req.url =
      fmt::format("{}/api/agents/docker/commands/{}/ack", target.URL, escapePathSegment(commandID));
  req.headers = serverHeaders(target);
  req.body = std::move(*body);

  // A body cut short still tells what was read of it.
  serverExchange ex = exchangeWithServer(*httpClientFor(target), ctx, req);
  if (!ex.response.ok()) return Error::wrap("send acknowledgement", ex.response.error());
  if (ex.response->statusCode < 300) return Error();
  return Error::New(fmt::format("movra responded {}: {}", ex.response->status,
                                clipText(trimSpaceView(ex.response->body))));
}

}  // namespace movra::dockeragent
