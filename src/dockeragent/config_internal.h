// Configuration steps of the container module's construction, pure except newHTTPClient.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "dockeragent/agent.h"

namespace movra::dockeragent {

// Trims URL and token, drops blank entries and trailing "/", drops duplicates of
// URL|token|insecure (first kept). Errors: "movra target URL is required",
// "movra target <url> is missing API token".
Result<std::vector<TargetConfig>> normalizeTargets(const std::vector<TargetConfig>& targets);

// Canonical states in configured order without duplicates. Error: unsupported container state
// "<entry>" (the entry as configured).
Result<std::vector<std::string>> normalizeContainerStates(const std::vector<std::string>& states);

// "node" (also for empty), "cluster" or "auto". Error: invalid swarm scope "<value>": must be
// node, cluster, or auto.
Result<std::string> normalizeSwarmScope(std::string_view value);

// "auto" (empty, "auto", "default"), "docker" or "podman". Error: unsupported runtime "<value>":
// must be auto, docker, or podman.
Result<RuntimeKind> normalizeRuntime(std::string_view value);

// Server replies are small JSON documents; anything bigger is refused, not collected.
inline constexpr size_t kMaxServerReplyBytes = 1 << 20;

// A client for server targets: 15 s per exchange, no proxy, verification unless insecure (with
// caFile's certificates trusted beside the system's), collected bodies up to
// kMaxServerReplyBytes (the self-update download streams to disk).
std::shared_ptr<HttpClient> newHTTPClient(bool insecure, const std::string& caFile);

}  // namespace movra::dockeragent
