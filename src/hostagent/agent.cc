#include "hostagent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/retry_after.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "base/url_policy.h"
#include "hostagent/agent_internal.h"
#include "utils/report_pause.h"

namespace movra::hostagent {
namespace {

using namespace std::chrono_literals;
using agents::host::Report;

constexpr Duration kDefaultInterval = 30s;
constexpr Duration kHostInfoTimeout = 5s;
constexpr Duration kBuildTimeout = 10s;
constexpr Duration kExchangeTimeout = 15s;
constexpr uint64_t kDrainedBodyBytes = 64 * 1024;
constexpr std::string_view kDefaultMovraURL = "http://localhost:7655";

// What building a request from the URL would reject: no http(s) scheme, no host, or bytes that
// cannot stand in a URL. The transport never sees such a URL, and the error quotes it without
// its user information.
Error checkRequestURL(std::string_view url) {
  const std::string shown = redactUrl(url);
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') {
      return Error::New(fmt::format("parse {}: invalid character in URL", quote(shown)));
    }
  }
  std::optional<UrlPieces> pieces = urlPieces(url);
  std::string scheme = pieces ? toLower(pieces->scheme) : "";
  if (scheme != "http" && scheme != "https") {
    return Error::New(fmt::format("unsupported protocol scheme in URL {}", quote(shown)));
  }
  std::string_view host = pieces->hostAndPort();
  if (host.empty() || host.front() == ':') {
    return Error::New(fmt::format("no host in URL {}", quote(shown)));
  }
  return Error();
}

}  // namespace

Sources defaultSources(const hostmetrics::Source& host) {
  Sources s;
  s.hostInfo = host.hostInfo;
  s.uptime = host.uptime;
  s.collect = [host](const Context& ctx) { return hostmetrics::Collect(host, ctx); };
  s.now = [] { return Time::nowUTC(); };
  return s;
}

Result<std::unique_ptr<Agent>> New(Config cfg) {
  Sources sources = defaultSources(cfg.HostSource);
  return newWithSources(std::move(cfg), std::move(sources));
}

Result<std::unique_ptr<Agent>> newWithSources(Config cfg, Sources sources) {
  auto a = std::make_unique<Agent>();
  if (cfg.Interval <= Duration::zero()) cfg.Interval = kDefaultInterval;
  a->logger = cfg.Logger.withLevel(cfg.LogLevel).with("component", "host-agent");

  if (trimSpace(cfg.APIToken).empty()) return Error::New("api token is required");

  // A CA file that cannot serve would fail every exchange: better said once, at start.
  if (!cfg.CAFile.empty()) {
    if (Error bad = checkCaFile(cfg.CAFile); !bad.ok()) return bad;
  }

  std::string url = trimSpace(cfg.MovraURL);
  if (url.empty()) url = std::string(kDefaultMovraURL);
  a->trimmedMovraURL = std::string(trimRight(url, '/'));

  // Its own deadline: construction must not hang on a stuck source, whatever the caller does.
  Context infoCtx = Context::background().withTimeout(kHostInfoTimeout);
  CancelOnExit releaseInfo(infoCtx);
  Result<hostmetrics::HostInfoStat> info = sources.hostInfo(infoCtx);
  if (!info.ok()) return Error::wrap("fetch host info", info.error());
  a->hostInfo = *info;
  const hostmetrics::HostInfoStat& h = a->hostInfo;

  a->hostname = trimSpace(cfg.HostnameOverride);
  if (a->hostname.empty()) a->hostname = trimSpace(h.Hostname);
  if (a->hostname.empty()) a->hostname = "unknown-host";
  a->displayName = a->hostname;
  a->machineID = trimSpace(h.HostID);
  a->agentID = trimSpace(cfg.AgentID);
  if (a->agentID.empty()) a->agentID = a->machineID;
  if (a->agentID.empty()) a->agentID = a->hostname;
  a->platform = normalisePlatform(h.Platform);
  a->osName = trimSpace(h.PlatformFamily);
  if (a->osName.empty()) a->osName = trimSpace(h.Platform);
  a->osVersion = trimSpace(h.PlatformVersion);
  a->kernelVersion = trimSpace(h.KernelVersion);
  a->architecture = trimSpace(h.KernelArch);
  if (a->architecture.empty()) a->architecture = std::string(buildArchitecture());

  HttpClientOptions opts;
  opts.timeout = kExchangeTimeout;
  opts.insecureSkipVerify = cfg.InsecureSkipVerify;
  opts.extraCaFile = cfg.CAFile;
  opts.proxy = cfg.Proxy;
  a->httpClient = std::make_unique<HttpClient>(std::move(opts));

  cfg.Tags = normaliseTags(cfg.Tags);
  a->interval = cfg.Interval;
  a->cfg = std::move(cfg);
  a->sources = std::move(sources);
  return a;
}

Error Agent::Run(const Context& ctx) const {
  if (cfg.RunOnce) return runOnce(*this, ctx);

  // The cycles' parts left empty, said once per cause.
  hostmetrics::FailureLog failures;
  // The first tick one interval from now, or at this agent's phase; released on every return.
  const Ticker::Clock::time_point start = Ticker::Clock::now();
  Ticker ticker = cfg.SpreadReports ? phasedTicker(agentID, interval, start, sources.now())
                                    : Ticker(interval, start);
  std::optional<Duration> retryAfter;
  Error first = process(*this, ctx, &retryAfter, &failures);
  // A cancellation of the first report is not worth a line: the loop below returns at once.
  if (retryAfter) {
    utils::PauseReports(logger, ticker, *retryAfter, first, sources.now());
  } else if (!first.ok() && !isError(first, Canceled())) {
    logger.error().err(first).msg("initial report failed");
  }

  for (;;) {
    if (!ticker.wait(ctx)) return ctx.err();
    retryAfter.reset();
    Error err = process(*this, ctx, &retryAfter, &failures);
    if (err.ok()) continue;
    // Cut short by cancellation: the wrapped error tells the launcher a report was lost.
    if (isError(err, Canceled())) return err;
    if (retryAfter) {
      utils::PauseReports(logger, ticker, *retryAfter, err, sources.now());
      continue;
    }
    logger.error().err(err).msg("failed to send report");
  }
}

Error runOnce(const Agent& a, const Context& ctx) { return process(a, ctx); }

Result<std::string> Agent::BuildEncodedReport(const Context& ctx) const {
  Result<Report> report = buildReport(*this, ctx);
  if (!report.ok()) return Error::wrap("build report", report.error());
  Result<std::string> body = EncodeReport(*report);
  if (!body.ok()) return Error::wrap("marshal report", body.error());
  return body;
}

Error process(const Agent& a, const Context& ctx, std::optional<Duration>* retryAfter,
              hostmetrics::FailureLog* failures) {
  Result<Report> report = buildReport(a, ctx, failures);
  if (!report.ok()) return Error::wrap("build report", report.error());
  Error err = sendReport(a, ctx, *report, retryAfter);
  if (!err.ok()) return Error::wrap("send report", err);
  a.logger.debug()
      .str("hostname", report->Host.Hostname)
      .str("platform", report->Host.Platform)
      .msg("host report sent");
  return Error();
}

Result<Report> buildReport(const Agent& a, const Context& ctx, hostmetrics::FailureLog* failures) {
  Context buildCtx = ctx.withTimeout(kBuildTimeout);
  CancelOnExit release(buildCtx);

  int64_t uptimeSeconds = 0;  // unknown uptime is left out of the report
  Result<uint64_t> up = a.sources.uptime(buildCtx);
  if (up.ok()) {
    uptimeSeconds = static_cast<int64_t>(
        std::min<uint64_t>(*up, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  }

  Result<hostmetrics::Snapshot> snap = a.sources.collect(buildCtx);
  if (!snap.ok()) return Error::wrap("collect metrics", snap.error());
  hostmetrics::FailureLog once;
  (failures ? *failures : once).note(a.logger, snap->Failures);

  Report r;
  r.Agent.ID = a.agentID;
  r.Agent.Version = std::string(Version);
  r.Agent.IntervalSeconds = intervalSeconds(a.interval);
  r.Agent.Hostname = a.hostname;
  r.Host.ID = a.machineID;
  r.Host.Hostname = a.hostname;
  r.Host.DisplayName = a.displayName;
  r.Host.MachineID = a.machineID;
  r.Host.Platform = a.platform;
  r.Host.OSName = a.osName;
  r.Host.OSVersion = a.osVersion;
  r.Host.KernelVersion = a.kernelVersion;
  r.Host.Architecture = a.architecture;
  r.Host.CPUCount = snap->CPUCount;
  r.Host.UptimeSeconds = uptimeSeconds;
  r.Host.LoadAverage = snap->LoadAverage;
  r.Metrics.CPUUsagePercent = snap->CPUUsagePercent;
  r.Metrics.Memory = snap->Memory;
  r.Disks = std::move(snap->Disks);
  r.Network = std::move(snap->Network);
  r.Tags = a.cfg.Tags;
  r.Timestamp = a.sources.now().utc();
  return r;
}

Error sendReport(const Agent& a, const Context& ctx, const Report& r,
                 std::optional<Duration>* retryAfter) {
  Result<std::string> body = EncodeReport(r);
  if (!body.ok()) return Error::wrap("marshal report", body.error());

  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/api/agents/host/report", a.trimmedMovraURL);
  Error bad = checkRequestURL(req.url);
  if (!bad.ok()) return Error::wrap("create request", bad);
  req.headers = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + a.cfg.APIToken},
      {"X-API-Token", a.cfg.APIToken},
      {"User-Agent", fmt::format("movra-host-agent/{}", Version)},
  };
  req.body = std::move(*body);

  // The reply's body means nothing to us and the status alone decides, once it has arrived. A
  // short body of announced length is drained so the connection can be reused; any other one
  // (long, endless, of unknown length) is not waited for, and one that breaks off (shorter than
  // announced, a reset) does not undo a report the server has answered.
  static const Error kBodyNotRead = Error::New("reply body not read");
  std::optional<HttpResponse> head;
  const HeadCheck onHead = [&head](const HttpResponse& h) {
    head = h;
    const std::string length = trimSpace(h.header("Content-Length"));
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    bool drain = !length.empty() && ec == std::errc() && end == length.data() + length.size() &&
                 n <= kDrainedBodyBytes;
    return drain ? Error() : kBodyNotRead;
  };
  Result<HttpResponse> resp =
      a.httpClient->sendStreaming(ctx, req, onHead, [](std::string_view) { return Error(); });
  if (!resp.ok() && !head) {
    return Error::wrap("send request", resp.error());
  }
  const HttpResponse& reply = resp.ok() ? *resp : *head;
  if (reply.statusCode >= 300) {
    if (retryAfter) {
      *retryAfter = retryAfterDelay(reply.statusCode, reply.header("Retry-After"), a.sources.now(),
                                    utils::kMaxRetryAfter);
    }
    return Error::New(fmt::format("movra responded with status {}", reply.status));
  }
  return Error();
}

std::string normalisePlatform(std::string_view platform) {
  std::string p = toLower(trimSpace(platform));
  return p == "darwin" ? std::string("macos") : p;
}

int64_t intervalSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::vector<std::string> normaliseTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& raw : tags) {
    std::string t = trimSpace(raw);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace movra::hostagent
