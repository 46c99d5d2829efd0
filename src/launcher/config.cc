/*
 * Builds the launcher's configuration from the environment, the command line and an optional token
 * file. loadConfig reads the environment once and offers its values as flag defaults, so a flag
 * beats its variable; tags are the exception, gathered from both. After parsing, the values are
 * trimmed and checked. The outcome is either a config with warnings or an exit status with the
 * text to print; nothing is printed here. Help and version return before the token checks, so they
 * work without a token.
 */
#include "launcher/config.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/url_policy.h"
#include "launcher/redact.h"
#include "utils/helpers.h"

namespace movra::launcher {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultInterval = 30s;

// Every setting's environment value, trimmed, read once.
struct Environment {
  std::string url, token, interval, hostname, agentID, insecure, tags, logLevel, enableHost,
      enableDocker, dockerConcurrency, caFile, hostRoot, tokenFile, dockerStatsSource,
      spreadReports, dockerHost, containerHost, podmanHost, dockerAPIVersion, dockerCertPath,
      dockerTLSVerify, tempDir;
};

// Trimming makes a variable of blanks alone equal to an empty one, which the code below treats as
// not set.
Environment readEnvironment(const Getenv& getenv) {
  auto get = [&](const char* name) { return trimSpace(getenv(name)); };
  Environment e;
  e.url = get("MOVRA_URL");
  e.token = get("MOVRA_TOKEN");
  e.interval = get("MOVRA_INTERVAL");
  e.hostname = get("MOVRA_HOSTNAME");
  e.agentID = get("MOVRA_AGENT_ID");
  e.insecure = get("MOVRA_INSECURE_SKIP_VERIFY");
  e.tags = get("MOVRA_TAGS");
  e.logLevel = get("LOG_LEVEL");
  e.enableHost = get("MOVRA_ENABLE_HOST");
  e.enableDocker = get("MOVRA_ENABLE_DOCKER");
  e.dockerConcurrency = get("MOVRA_DOCKER_CONCURRENCY");
  e.caFile = get("MOVRA_CA_FILE");
  e.hostRoot = get("MOVRA_HOST_ROOT");
  e.tokenFile = get("MOVRA_TOKEN_FILE");
  e.dockerStatsSource = get("MOVRA_DOCKER_STATS_SOURCE");
  e.spreadReports = get("MOVRA_SPREAD_REPORTS");
  e.dockerHost = get("DOCKER_HOST");
  e.containerHost = get("CONTAINER_HOST");
  e.podmanHost = get("PODMAN_HOST");
  e.dockerAPIVersion = get("DOCKER_API_VERSION");
  e.dockerCertPath = get("DOCKER_CERT_PATH");
  e.dockerTLSVerify = get("DOCKER_TLS_VERIFY");
  e.tempDir = getenv("TMPDIR");  // a path as it stands, not a setting: untrimmed
  return e;
}

// A token file is a secret mounted by the orchestrator (a Swarm or Kubernetes secret): a few
// bytes. Its contents never appear in an error.
Result<std::string> readTokenFile(const std::string& path) {
  constexpr std::streamsize kMaxTokenFileBytes = 64 * 1024;
  // A FIFO (or device) would hold the start-up, signals included, until someone wrote to it.
  if (isOtherThanRegularFile(path)) {
    return Error::New(fmt::format("read token file {}: not a regular file", quote(path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return osError(fmt::format("read token file {}", quote(path)), errno);
  }
  // One byte more than the limit is asked for, so that a file of exactly 65536 bytes can be told
  // from a larger one.
  std::string text(static_cast<size_t>(kMaxTokenFileBytes) + 1, '\0');
  in.read(text.data(), kMaxTokenFileBytes + 1);
  // A short file sets the end-of-file and fail bits, which is normal here. Only the bad bit means
  // that reading itself failed.
  if (in.bad())
    return Error::New(fmt::format("read token file {}: input/output error", quote(path)));
  if (in.gcount() > kMaxTokenFileBytes) {
    return Error::New(
        fmt::format("read token file {}: larger than {} bytes", quote(path), kMaxTokenFileBytes));
  }
  // Cuts the zero bytes the buffer was filled with; they would otherwise become part of the token.
  text.resize(static_cast<size_t>(in.gcount()));
  // Editors on some systems save a UTF-8 byte-order mark at the start; it is no part of the
  // token. Only the very first one goes: any other is the token's own.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view body = text;
  // Done before trimming, since whitespace may follow the mark. substr stops at the end of a
  // shorter text, which then simply compares unequal.
  if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    body.remove_prefix(kByteOrderMark.size());
  }
  // Removes the newline that usually ends such a file. The result may be empty; loadConfig refuses
  // that later unless it only prints.
  return trimSpace(body);
}

// Every early return of loadConfig comes through here: status 0 for help and version, 1 for a
// token problem, 2 for a bad flag.
LoadResult exitWith(int status, std::string out, std::string err) {
  LoadResult r;
  r.exitStatus = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

}  // namespace

LoadResult loadConfig(const std::vector<std::string>& args, const Getenv& getenv,
                      const Getenv& proxyGetenv) {
  const Environment env = readEnvironment(getenv);

  // An interval that does not parse keeps the default on purpose: the variable is optional.
  Duration interval = kDefaultInterval;
  if (!env.interval.empty()) {
    Result<Duration> parsed = parseDuration(env.interval);
    if (parsed.ok()) interval = *parsed;
  }
  // The empty check decides the default: host and spread reports are on, Docker is off. Any other
  // text is left to ParseBool.
  const bool enableHost = env.enableHost.empty() ? true : utils::ParseBool(env.enableHost);
  const bool enableDocker = env.enableDocker.empty() ? false : utils::ParseBool(env.enableDocker);
  const bool insecure = utils::ParseBool(env.insecure);
  const bool spread = env.spreadReports.empty() ? true : utils::ParseBool(env.spreadReports);
  // Like the interval, a value that does not parse keeps the default.
  int64_t concurrency = kDefaultDockerConcurrency;
  if (!env.dockerConcurrency.empty()) {
    int64_t n = 0;
    const std::string& v = env.dockerConcurrency;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number above zero: "8x", "0", "-2" and a value too large for 64
    // bits all keep the default.
    if (ec == std::errc() && ptr == v.data() + v.size() && n > 0) concurrency = n;
  }

  // The flag set keeps pointers to these variables and parse writes through them, so they must
  // stay in scope until parsing is done.
  std::string url, token, tokenFile, hostname, agentID, logLevel, hostRoot;
  std::vector<std::string> tagFlags;
  Duration intervalFlag{};
  std::string caFile;
  bool insecureFlag = false, enableHostFlag = true, enableDockerFlag = false, version = false;
  bool once = false, print = false, spreadFlag = true;

  // Precedence comes from the defaults passed below: a flag on the command line, then the
  // environment, then the built-in value.
  FlagSet flags("movra-agent");
  // The built-in URL is shown as the default when the environment gives none; a blank value
  // falls back to it below either way.
  flags.stringVar(&url, "url", env.url.empty() ? std::string(kDefaultMovraURL) : env.url,
                  "Movra server URL");
  // Credentials in the URL are a secret like the token: the listing shows them redacted.
  flags.showDefaultAs("url", redactUrl(url));
  flags.stringVar(&token, "token", env.token, "Movra API token", /*secret=*/true);
  flags.stringVar(&tokenFile, "token-file", env.tokenFile,
                  "File holding the Movra API token (used when no token is given)");
  flags.durationVar(&intervalFlag, "interval", interval, "Reporting interval");
  flags.stringVar(&hostname, "hostname", env.hostname, "Override hostname");
  flags.stringVar(&agentID, "agent-id", env.agentID, "Override agent identifier");
  flags.boolVar(&insecureFlag, "insecure", insecure, "Skip TLS verification");
  flags.stringVar(&logLevel, "log-level", defaultLogLevel(env.logLevel), "Log level");
  flags.boolVar(&enableHostFlag, "enable-host", enableHost, "Enable Host Agent module");
  flags.boolVar(&enableDockerFlag, "enable-docker", enableDocker, "Enable Docker Agent module");
  // Has no default from the environment: gatherTags joins the two sources later, so a flag adds to
  // MOVRA_TAGS instead of replacing it.
  flags.multiVar(&tagFlags, "tag", "Tag to apply (repeatable)");
  flags.boolVar(&spreadFlag, "spread-reports", spread,
                "Send each report at this agent's own point of the interval, from its agent ID "
                "(false: one interval after the start)");
  int64_t concurrencyFlag = 0;
  flags.int64Var(&concurrencyFlag, "docker-concurrency", concurrency,
                 "Engine requests in flight at once per container pass (1: one after another)");
  flags.stringVar(&caFile, "ca-file", env.caFile,
                  "PEM file of CA certificates trusted in addition to the system's");
  flags.boolVar(&once, "once", false, "Send one report per enabled module, then exit");
  flags.boolVar(&print, "print", false,
                "Write the reports to standard output instead of sending them, then exit");
  flags.stringVar(
      &hostRoot, "host-root", env.hostRoot,
      "Where the host's root file system is mounted, e.g. /host (agent in a container)");
  std::string statsSourceFlag;
  flags.stringVar(&statsSourceFlag, "docker-stats-source",
                  env.dockerStatsSource.empty() ? std::string("auto") : env.dockerStatsSource,
                  "Container statistics from: auto (kernel counters where readable), cgroup, "
                  "or engine");
  flags.boolVar(&version, "version", false, "Print the version and exit");

  FlagSet::ParseResult parsed = flags.parse(args);
  // Requested help goes to standard output with status 0; the same usage text after a parse error
  // goes to the error output with status 2.
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      return exitWith(0, flags.usage(), "");
    case FlagSet::Outcome::kError:
      return exitWith(2, "", fmt::format("{}\n{}", parsed.error, flags.usage()));
    case FlagSet::Outcome::kOk:
      break;
  }
  if (version) return exitWith(0, fmt::format("movra-agent {}\n", Version), "");

  Config cfg;
  cfg.MovraURL = trimSpace(url);
  if (cfg.MovraURL.empty()) cfg.MovraURL = std::string(kDefaultMovraURL);
  cfg.APIToken = trimSpace(token);
  // The file is read only when neither flag nor environment gave a token, so with a token present
  // a bad path goes unnoticed. It is read in print mode too, where a failure still ends the start.
  if (cfg.APIToken.empty() && !trimSpace(tokenFile).empty()) {
    Result<std::string> fromFile = readTokenFile(trimSpace(tokenFile));
    if (!fromFile.ok()) return exitWith(1, "", fmt::format("error: {}\n", fromFile.error().text()));
    cfg.APIToken = *fromFile;
  }
  cfg.Print = print;
  cfg.Once = once;
  // Printing sends nothing, so the token may then be missing or malformed.
  if (!print) {
    if (cfg.APIToken.empty()) return exitWith(1, "", "error: Movra API token is required\n");
    if (std::string problem = tokenProblem(cfg.APIToken); !problem.empty()) {
      return exitWith(1, "", fmt::format("error: Movra API token {}\n", problem));
    }
  }
  // Warnings do not stop the load; they travel with the config for the caller to report.
  std::vector<std::string> warnings;
  if (!print && cfg.APIToken.size() < kMinRedactedLength) {
    warnings.push_back(fmt::format(
        "API token is shorter than {} characters: log lines that echo it are not redacted",
        kMinRedactedLength));
  }
  cfg.CAFile = trimSpace(caFile);
  Result<movra::LogLevel> level = parseLogLevel(logLevel);
  // An unknown level falls back to info instead of ending the start.
  cfg.LogLevel = level.ok() ? *level : movra::LogLevel::kInfo;
  cfg.Tags = gatherTags(env.tags, tagFlags);
  cfg.HostnameOverride = trimSpace(hostname);
  cfg.AgentID = trimSpace(agentID);
  cfg.Interval = intervalFlag;
  cfg.InsecureSkipVerify = insecureFlag;
  cfg.EnableHost = enableHostFlag;
  cfg.EnableDocker = enableDockerFlag;
  cfg.SpreadReports = spreadFlag;
  // The default is at least 1 by now, so a smaller value can come only from the flag. Unlike a bad
  // environment value, which is silently dropped, it is an error. Token problems are reported
  // first, as their checks come earlier.
  if (concurrencyFlag < 1) {
    return exitWith(2, "",
                    fmt::format("invalid value \"{}\" for flag -docker-concurrency: must be at "
                                "least 1\n{}",
                                concurrencyFlag, flags.usage()));
  }
  cfg.DockerConcurrency = concurrencyFlag;
  cfg.HostRoot = trimSpace(hostRoot);
  cfg.DockerStatsSource = trimSpace(statsSourceFlag);
  // These container engine settings have no flags and come from the environment alone.
  cfg.DockerHost = env.dockerHost;
  cfg.ContainerHost = env.containerHost;
  cfg.PodmanHost = env.podmanHost;
  cfg.DockerAPIVersion = env.dockerAPIVersion;
  cfg.DockerCertPath = env.dockerCertPath;
  cfg.DockerTLSVerify = env.dockerTLSVerify;
  // When TMPDIR is empty, the value Config starts with stays in place.
  if (!env.tempDir.empty()) cfg.TempDir = env.tempDir;
  // proxyGetenv is optional; without it the proxy settings are read through the same lookup as
  // everything else.
  cfg.Proxy = proxySettingsFrom(proxyGetenv ? proxyGetenv : getenv);

  LoadResult r;
  r.config = std::move(cfg);
  r.warnings = std::move(warnings);
  return r;
}

// Returns the end of a sentence that loadConfig starts with "Movra API token", or "" when there is
// no problem. An empty token passes, so the caller checks for that first. Outer newlines were
// trimmed before, so one found here is inside the token, as in "ab\ncd".
std::string tokenProblem(std::string_view token) {
  // Bytes are compared unsigned, or those from 0x80 up would be negative and count as below 0x20.
  // The two-byte test looks ahead only when another byte exists. C2 85 is refused, while C2 A0 and
  // C3 A9 pass.
  for (size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    // C0 controls and DEL, and the C1 controls U+0080-U+009F (UTF-8 C2 80 - C2 9F).
    bool control =
        c < 0x20 || c == 0x7f ||
        (c == 0xc2 && i + 1 < token.size() && static_cast<unsigned char>(token[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(token[i + 1]) <= 0x9f);
    if (control) return "must not contain control characters";
  }
  return "";
}

// Environment tags come first, then flags, in the order given and with repeats kept. "a, ,b" in
// the environment and a flag "c" give a, b, c. Only the environment text is split at commas: a
// flag "x,y" stays one tag.
std::vector<std::string> gatherTags(std::string_view envTags,
                                    const std::vector<std::string>& flagTags) {
  std::vector<std::string> tags;
  auto add = [&](std::string_view piece) {
    std::string t = trimSpace(piece);
    if (!t.empty()) tags.push_back(std::move(t));
  };
  if (!envTags.empty()) {
    for (const std::string& piece : split(envTags, ",")) add(piece);
  }
  for (const std::string& flag : flagTags) add(flag);
  return tags;
}

// Blank text means info and is no error. Other text is lowered first, so "WARN" and "warn" reach
// parseLevel alike; what it refuses comes back as an error, which loadConfig turns into info.
Result<movra::LogLevel> parseLogLevel(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  if (t.empty()) return movra::LogLevel::kInfo;
  return parseLevel(t);
}

// Gives the flag a visible default in the usage text. The value keeps its case and is not checked
// here; parseLogLevel does both after parsing, for flag and environment alike.
std::string defaultLogLevel(std::string_view envValue) {
  std::string v = trimSpace(envValue);
  return v.empty() ? std::string("info") : v;
}

}  // namespace movra::launcher
