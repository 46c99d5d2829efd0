#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "base/url_policy.h"
#include "dockeragent/config_internal.h"

namespace movra::dockeragent {

// Keys must be lower case, because the lookup lowers its input first. "stopped" is an alias: it
// maps to "exited", so configuring both gives one entry.
const std::map<std::string, std::string> allowedContainerStates = {
    {"created", "created"},   {"restarting", "restarting"}, {"running", "running"},
    {"removing", "removing"}, {"paused", "paused"},         {"exited", "exited"},
    {"dead", "dead"},         {"stopped", "exited"},
};

Result<std::vector<TargetConfig>> normalizeTargets(const std::vector<TargetConfig>& targets) {
  std::vector<TargetConfig> out;
  std::set<std::string> seen;
  for (const TargetConfig& t : targets) {
    std::string url = trimSpace(t.URL);
    std::string token = trimSpace(t.Token);
    // Only an entry with both parts blank is skipped; one with a single part filled in is an
    // error.
    if (url.empty() && token.empty()) continue;
    if (url.empty()) return Error::New("movra target URL is required");
    if (token.empty())
      return Error::New(fmt::format("movra target {} is missing API token", redactUrl(url)));
    url = std::string(trimRight(url, '/'));
    std::string key = fmt::format("{}|{}|{}", url, token, t.InsecureSkipVerify);
    if (!seen.insert(key).second) continue;
    out.push_back(TargetConfig{std::move(url), std::move(token), t.InsecureSkipVerify});
  }
  return out;
}

Result<std::vector<std::string>> normalizeContainerStates(const std::vector<std::string>& states) {
  std::vector<std::string> out;
  for (const std::string& raw : states) {
    std::string word = toLower(trimSpace(raw));
    if (word.empty()) continue;
    auto it = allowedContainerStates.find(word);
    if (it == allowedContainerStates.end()) {
      return Error::New(fmt::format("unsupported container state {}", quote(raw)));
    }
    // Compares canonical names, not the configured words. The linear scan keeps the configured
    // order and is short, as at most seven distinct states exist.
    bool present = false;
    for (const std::string& s : out) present = present || s == it->second;
    if (!present) out.push_back(it->second);
  }
  return out;
}

Result<std::string> normalizeSwarmScope(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  if (v.empty()) return std::string("node");
  if (v == "node" || v == "cluster" || v == "auto") return v;
  return Error::New(
      fmt::format("invalid swarm scope {}: must be node, cluster, or auto", quote(value)));
}

Result<RuntimeKind> normalizeRuntime(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  // Empty means automatic choice, so leaving the setting out is no error.
  if (v.empty() || v == "auto" || v == "default") return RuntimeKind(kRuntimeAuto);
  if (v == kRuntimeDocker || v == kRuntimePodman) return v;
  return Error::New(
      fmt::format("unsupported runtime {}: must be auto, docker, or podman", quote(value)));
}

std::shared_ptr<HttpClient> newHTTPClient(bool insecure, const std::string& caFile) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(15);
  opts.insecureSkipVerify = insecure;
  opts.extraCaFile = caFile;
  opts.maxBodyBytes = kMaxServerReplyBytes;
  return std::make_shared<HttpClient>(std::move(opts));
}

}  // namespace movra::dockeragent
