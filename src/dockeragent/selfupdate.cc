// Self-update: the daily version check, and the download, verification, swap and restart.
//
// The checksum travels in the same response as the executable, so it only catches corruption.
// The update therefore runs only over an authenticated channel: an https target with
// certificate verification on (redirects to plain http are refused by the HTTP client).
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/docker/reply.h"
#include "base/digest.h"
#include "base/strings.h"
#include "base/url_policy.h"
#include "dockeragent/selfupdate_internal.h"

namespace movra::dockeragent {
namespace {

// Request construction only fails on an address that cannot be sent as it stands.
Error checkRequestURL(std::string_view url) {
  // Rejects control characters, DEL and the space. The cast matters where char is signed: a byte
  // from 0x80 up would turn negative and be caught by the < 0x20 test, whereas now it passes. The
  // address goes through redactUrl because the error ends up in the log.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b == ' ') {
      return Error::New(fmt::format("parse {}: invalid character in URL", quote(redactUrl(url))));
    }
  }
  return Error();
}

// Sends the token in both header forms; an empty token adds neither, and the request goes out
// without credentials.
void addAuth(HttpRequest& req, const TargetConfig& target) {
  if (target.Token.empty()) return;
  req.headers.push_back({"X-API-Token", target.Token});
  req.headers.push_back({"Authorization", "Bearer " + target.Token});
}

}  // namespace

// Decided when the agent is compiled, not from the machine: a 32-bit x86 build on a 64-bit kernel
// keeps asking for linux-386. An empty result, for instance for ARM below version 7, makes
// downloadCandidates offer the default address only.
std::string determineSelfUpdateArch() {
  // Names of the builds the server's download endpoint offers.
#if defined(__aarch64__)
  return "linux-arm64";
#elif defined(__x86_64__)
  return "linux-amd64";
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-386";
#else
  return "";
#endif
}

std::vector<downloadCandidate> downloadCandidates(std::string_view targetURL,
                                                  const std::string& arch) {
  std::string base = std::string(trimRight(targetURL, '/')) + std::string(kDownloadPath);
  std::vector<downloadCandidate> out;
  if (!arch.empty()) out.push_back({fmt::format("{}?arch={}", base, arch), arch});
  out.push_back({base, ""});
  return out;
}

Error checkUpdateChannel(const TargetConfig& target, const HttpClient& client) {
  if (!toLower(target.URL).starts_with("https://")) {
    return Error::New(fmt::format(
        "refusing self-update from {}: only an https address with certificate verification "
        "can authenticate the download",
        quote(redactUrl(target.URL))));
  }
  // The target's flag and the client's own option are both checked, since clientFor supplies the
  // client separately and it may have been built with other settings.
  if (target.InsecureSkipVerify || client.options().insecureSkipVerify) {
    return Error::New(fmt::format(
        "refusing self-update from {}: certificate verification is switched off for this target",
        quote(redactUrl(target.URL))));
  }
  return Error();
}

updateInputs updateInputsFor(const Agent& agent) {
  updateInputs in;
  in.disableAutoUpdate = agent.config().DisableAutoUpdate;
  in.version = std::string(Version);
  in.target = agent.primaryTarget();
  // Holds a reference to agent, so the inputs must not outlive it.
  in.clientFor = [&agent](const TargetConfig& t) { return agent.httpClientFor(t); };
  in.logger = agent.logger();
  in.arch = determineSelfUpdateArch();
  in.system = defaultSelfUpdateSystem(agent.config().ProcessArguments, agent.config().TempDir);
  return in;
}

// Reports through the log alone; the caller gets no result. The tests that need no network come
// first, so a disabled agent, a dev build or an agent without a target sends nothing.
void runUpdateCheck(const Context& ctx, const updateInputs& in) {
  const Logger& log = in.logger;
  if (in.disableAutoUpdate) {
    log.info().msg("Skipping update check - auto-update disabled");
    return;
  }
  if (in.version == "dev") {
    log.debug().msg("Skipping update check - running in development mode");
    return;
  }
  log.debug().msg("Checking for agent updates");

  const TargetConfig& target = in.target;
  if (target.URL.empty()) {
    log.debug().msg("Skipping update check - no Movra target configured");
    return;
  }

  HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("{}{}", target.URL, kVersionPath);
  if (Error e = checkRequestURL(req.url); !e.ok()) {
    log.warn().err(e).msg("Failed to create version check request");
    return;
  }
  addAuth(req, target);

  Result<HttpResponse> resp = in.clientFor(target)->send(ctx, req);
  if (!resp.ok()) {
    log.warn().err(resp.error()).msg("Failed to check for updates");
    return;
  }
  if (resp->statusCode != 200) {
    log.warn().i64("status", resp->statusCode).msg("Version endpoint returned non-200 status");
    return;
  }
  Result<agents::docker::VersionReply> reply = agents::docker::DecodeVersionReply(resp->body);
  if (!reply.ok()) {
    log.warn().err(reply.error()).msg("Failed to decode version response");
    return;
  }
  if (reply->Version == "dev") {
    log.debug().msg("Skipping update - server is in development mode");
    return;
  }
  // Only equality counts as up to date. There is no ordering of versions: a server offering 1.1.9
  // replaces a running 1.2.0, which lets a server roll its agents back.
  if (reply->Version == in.version) {
    log.debug().str("version", in.version).msg("Agent is up to date");
    return;
  }
  log.info()
      .str("currentVersion", in.version)
      .str("availableVersion", clipText(reply->Version))
      .msg("New agent version available, performing self-update");
  // When the update succeeds this call does not return, because the process image has been
  // replaced; what comes back is an error to log.
  if (Error e = runSelfUpdate(ctx, in); !e.ok()) {
    log.error().err(e).msg("Failed to self-update agent");
  }
}

// Goes through channel check, download, checksum, mode, swap and restart, in that order. Until the
// swap a return leaves the installed executable as it was, and the destructor of file removes the
// download.
Error runSelfUpdate(const Context& ctx, const updateInputs& in) {
  const Logger& log = in.logger;
  const selfUpdateSystem& sys = in.system;
  const TargetConfig& target = in.target;
  if (target.URL.empty()) return Error::New("no Movra target configured for self-update");
  std::shared_ptr<HttpClient> client = in.clientFor(target);
  // Before anything is asked of the server: code from an unauthenticated channel never runs.
  if (Error e = checkUpdateChannel(target, *client); !e.ok()) return e;

  // Read before the swap: on Linux /proc/self/exe follows the running file, so after the rename it
  // would give the backup's name.
  Result<std::string> exePath = sys.executablePath();
  if (!exePath.ok()) return Error::wrap("failed to get executable path", exePath.error());

  // The chosen download, filled while its response arrives.
  std::optional<tempFile> file;
  std::string checksum;
  std::string digest;
  Error lastFailure;
  // Set by the first 200 answer. From then on a failure is final and no other candidate is tried.
  bool selected = false;
  // Only the last candidate's failure is reported: a 404 for the architecture's build followed by
  // a 500 for the default one returns the 500.
  for (const downloadCandidate& c : downloadCandidates(target.URL, in.arch)) {
    HttpRequest req;
    req.method = "GET";
    req.url = c.url;
    if (Error e = checkRequestURL(req.url); !e.ok()) {
      lastFailure = Error::wrap("failed to create download request", e);
      continue;
    }
    addAuth(req, target);

    Error statusFailure;  // a non-200 answer: try the next candidate
    Error refused;        // the chosen answer cannot be used: stop
    // New for each candidate, so the digest covers one response body only.
    auto hash = std::make_unique<Sha256>();
    HeadCheck onHead = [&](const HttpResponse& head) -> Error {
      if (head.statusCode != 200) {
        statusFailure = Error::New(fmt::format("download failed with status: {}", head.status));
        return statusFailure;
      }
      selected = true;
      if (!c.arch.empty()) {
        log.debug()
            .str("arch", c.arch)
            .msg("Self-update: downloaded architecture-specific agent binary");
      } else if (!in.arch.empty()) {
        log.debug().msg("Self-update: falling back to server default agent binary");
      }
      // A header holding only white space counts as missing.
      checksum = trimSpace(head.header(kChecksumHeader));
      if (checksum.empty()) {
        refused = Error::New(
            fmt::format("downloaded binary has no {} header: refusing to install it unverified",
                        kChecksumHeader));
        return refused;
      }
      Result<tempFile> tmp = tempFile::create(sys.tempDir(), kTempFilePrefix, kTempFileSuffix);
      if (!tmp.ok()) {
        refused = Error::wrap("failed to create temp file", tmp.error());
        return refused;
      }
      // emplace, because tempFile has no move assignment. The moved-from tmp gives up its
      // descriptor and path, so its destructor leaves the file alone.
      file.emplace(std::move(*tmp));
      return Error();
    };
    // Dereferences file, so it relies on onHead having accepted the response first. Hash and file
    // get the same chunks in the same order, which makes the digest describe what was written.
    BodySink sink = [&](std::string_view chunk) -> Error {
      hash->update(chunk);
      return file->write(chunk);
    };

    Result<HttpResponse> resp = client->sendStreaming(ctx, req, onHead, sink);
    // The two errors set by onHead are looked at before resp, so that the caller sees the actual
    // reason and not a general transfer failure.
    if (!refused.ok()) return refused;
    if (!statusFailure.ok()) {
      lastFailure = statusFailure;
      continue;
    }
    if (!resp.ok()) {
      if (selected) return Error::wrap("failed to write downloaded binary", resp.error());
      lastFailure = Error::wrap("failed to download new binary", resp.error());
      continue;
    }
    digest = hash->hexDigest();
    break;
  }
  // The candidate list is never empty and a pass that selects nothing sets lastFailure, so this
  // returns a real error.
  if (!selected) return lastFailure;

  // Closed before the restart, because Linux refuses to execute a file that is open for writing.
  // Closing can also report a write error that came late.
  if (Error e = file->close(); !e.ok()) return Error::wrap("failed to close temp file", e);

  // The server may send the hex digits in upper case; hexDigest gives lower case.
  std::string expected = toLower(checksum);
  if (expected != digest) {
    return Error::New(
        fmt::format("checksum verification failed: expected {}, got {}", expected, digest));
  }
  log.debug().str("checksum", digest).msg("Self-update: checksum verified");

  // The file gets its execute permission only after the checksum matched.
  if (Error e = file->chmod(kExecutableMode); !e.ok()) {
    return Error::wrap("failed to make temp file executable", e);
  }

  const std::string& exe = *exePath;
  std::string backup = exe + std::string(kBackupSuffix);
  // A running executable can be renamed, since the process keeps the file and not the name. The
  // backup sits in the same directory, so this rename and the one that undoes it stay on one file
  // system.
  if (Error e = sys.rename(exe, backup); !e.ok())
    return Error::wrap("failed to backup current binary", e);
  // The temporary directory may lie on another file system, where rename fails; the backup then
  // goes back to its old name.
  if (Error e = sys.rename(file->path(), exe); !e.ok()) {
    (void)sys.rename(backup, exe);  // best effort: the old executable back in place
    return Error::wrap("failed to replace binary", e);
  }
  // The download now lives under exe. Once the backup is removed there is no way back: a failed
  // restart leaves the new executable installed and the old process running.
  file->release();
  (void)sys.remove(backup);

  Error e = sys.exec(exe, sys.arguments());
  // Makes sure the function cannot return success, even when exec is a fake that reports it.
  if (e.ok()) e = Error::New("restart returned");
  return Error::wrap("failed to restart agent", e);
}

void Agent::checkForUpdates(const Context& ctx) { runUpdateCheck(ctx, updateInputsFor(*this)); }

// Goes straight to the update: the auto-update switch, the "dev" test and the version comparison
// belong to runUpdateCheck and do not apply here.
Error Agent::selfUpdate(const Context& ctx) { return runSelfUpdate(ctx, updateInputsFor(*this)); }

}  // namespace movra::dockeragent
