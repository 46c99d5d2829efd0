// EngineClient: a thin Docker Engine API client (Docker, or Podman's compatible API) over the
// shared HTTP layer, for unix:// and tcp:// engine addresses.
//
// Construction applies its options in the order given, as the standard engine client does:
//   EngineClient::create({withAPIVersionNegotiation(), fromEnv(getenv), withHost(host)})
// - withAPIVersionNegotiation(): before the first request, GET /_ping and speak the lower of
//   the engine's `API-Version` and the client's maximum (kClientMaxAPIVersion), never one
//   below the engine's minimum. The minimum comes from GET /version (`MinAPIVersion`), asked
//   only when it can matter: when /_ping names no version, or one newer than the client's
//   maximum (an engine's minimum is never above the version it names). A structured member is
//   sounder than reading the minimum out of a "client version ... is too old" refusal, whose
//   wording is the engine's to change, and it costs no refused request first.
// - fromEnv(getenv): the standard client environment: DOCKER_HOST (else the default socket
//   unix:///var/run/docker.sock), DOCKER_API_VERSION (pins the version: no negotiation),
//   DOCKER_CERT_PATH (ca.pem, cert.pem, key.pem: TLS for tcp:// addresses) and
//   DOCKER_TLS_VERIFY (verify the engine's certificate; without it a TLS engine is not
//   verified, as with the standard client).
// - withHost(): an explicit address, overriding the environment's.
//
// Errors of the operations come in four kinds, told apart by engineErrorKind() (they carry an
// ErrorKind, and a reply its status, kept through any wrapping):
//   transport  "cannot connect to the engine at unix:///x.sock: <reason>"
//   canceled   "engine request GET /v1.41/info: context canceled" (wraps the context sentinel,
//              so isContextError() holds; also for a passed deadline)
//   reply      "engine responded 404 Not Found: No such container: abc" (engineStatusCode()
//              gives 404)
//   decode     "decode stats: ..." (the answer was not the expected document)
// Answers are capped (kMaxListBytes for lists, kMaxDocumentBytes for single documents); lists
// are decoded entry by entry as they arrive, so a list costs its decoded entries and one entry's
// tree, never a tree of the whole answer.
// A connection the engine refuses or resets (its listen backlog full) is tried once more after
// kRefusedRetryPause.
//
// Thread-safety: all operations may run from several threads at once (the version negotiation
// happens once, under a lock). close() drops idle connections; the client stays usable.
// Move-only owner of its HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// The newest Engine API version whose documents this client reads: from 1.41 to 1.55 the engine
// changed none of the members read here (only additions and deprecations of others).
inline constexpr std::string_view kClientMaxAPIVersion = "1.55";
// What an engine older than the API-Version header itself speaks.
inline constexpr std::string_view kFallbackAPIVersion = "1.24";
inline constexpr std::string_view kDefaultEngineHost = "unix:///var/run/docker.sock";
inline constexpr size_t kMaxListBytes = 64u << 20;
inline constexpr size_t kMaxDocumentBytes = 8u << 20;
inline constexpr std::chrono::milliseconds kRefusedRetryPause{100};

// The construction state that options change, in the order they are applied.
struct EngineClientConfig {
  std::string host = std::string(kDefaultEngineHost);
  std::string version = std::string(kClientMaxAPIVersion);
  bool negotiate = false;
  bool versionPinned = false;  // DOCKER_API_VERSION: never negotiated
  bool tls = false;            // https for tcp:// addresses
  bool tlsVerify = true;
  std::string caFile, certFile, keyFile;
};

using EngineOption = std::function<Error(EngineClientConfig&)>;
// Looks up an environment variable ("" when unset).
using EnvLookup = std::function<std::string(const char*)>;

EngineOption withAPIVersionNegotiation();
// The variables come from getenv (values trimmed): the caller decides where the environment is
// read, so that the client never reads the process's own.
EngineOption fromEnv(EnvLookup getenv);
// An empty host leaves the address as it is.
EngineOption withHost(std::string host);

// GET /info with what the answer's headers say about the engine: every answer of a Podman
// engine carries Libpod-Api-Version and "Server: Libpod/...".
struct EngineInfo {
  Info info;
  std::string libpodAPIVersion;  // "" when absent
  std::string server;            // "" when absent
};

enum class EngineErrorKind { kNone, kTransport, kCanceled, kReply, kDecode };
EngineErrorKind engineErrorKind(const Error& err);
// The engine's status code when err is (or wraps) an engine error reply, else 0.
int engineStatusCode(const Error& err);

class EngineClient {
 public:
  // Fails on an option's error, an address that is not unix://, tcp://, http:// or https://,
  // or missing TLS files.
  static Result<std::unique_ptr<EngineClient>> create(const std::vector<EngineOption>& options);

  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;
  ~EngineClient();

  // The engine address as configured, e.g. "unix:///var/run/docker.sock".
  const std::string& daemonHost() const { return cfg_.host; }
  // The API version in use (after negotiation when that has happened).
  std::string apiVersion() const;
  // Drops idle connections.
  void close() const;

  Result<EngineInfo> info(const Context& ctx) const;
  // GET /containers/json; `all` includes stopped containers; non-empty statusFilters become
  // filters={"status":[...]}.
  Result<std::vector<ContainerSummary>> containerList(
      const Context& ctx, bool all, const std::vector<std::string>& statusFilters) const;
  Result<ContainerInspect> containerInspect(const Context& ctx, std::string_view id,
                                            bool size) const;
  // One statistics document (stream=false&one-shot=true).
  Result<Stats> containerStatsOneShot(const Context& ctx, std::string_view id) const;
  // GET /services?status=true.
  Result<std::vector<SwarmService>> serviceList(const Context& ctx) const;
  // GET /tasks, with filters={"node":[nodeFilter]} when nodeFilter is not empty.
  Result<std::vector<SwarmTask>> taskList(const Context& ctx, std::string_view nodeFilter) const;

  // Building blocks of the operations: negotiate first, build the request, then turn the
  // result of an exchange into a body or the engine's error.
  Error ensureNegotiated(const Context& ctx) const;
  // GET <versioned path>?<query>; the query is already encoded.
  HttpRequest buildRequest(std::string_view path, std::string_view query) const;
  const HttpClient& http() const { return *http_; }
  // The body of a 2xx answer; else the engine's error reply (kPeerStatus), or the exchange's
  // failure as it is.
  Result<std::string> takeBody(Result<HttpResponse> response) const;

 private:
  EngineClient(EngineClientConfig cfg, std::unique_ptr<HttpClient> http, std::string baseUrl);
  // One exchange, its body collected up to cap bytes, or, when sink is set and the answer is a
  // success, handed to sink as it arrives (cap still counts).
  // A refused connection is tried once more (exchange); sendOnce is a single try, of a request
  // whose maxBodyBytes is cap.
  Result<HttpResponse> exchange(const Context& ctx, HttpRequest req, size_t cap,
                                const BodySink& sink = {}) const;
  Result<HttpResponse> sendOnce(const Context& ctx, const HttpRequest& req, size_t cap,
                                const BodySink& sink = {}) const;
  bool retryWorthwhile() const;
  Result<std::string> getBody(const Context& ctx, std::string_view path, std::string_view query,
                              size_t cap) const;
  template <class T>
  Result<std::vector<T>> getList(const Context& ctx, std::string_view path,
                                 std::string_view query) const;
  // An exchange's failure in the engine's terms, from its reason (HttpClient::send).
  Error transportError(const HttpRequest& req, const Error& reason) const;
  // The version to speak from what /_ping (and, when needed, /version) said. Under mu_.
  Result<std::string> chooseVersion(const Context& ctx, std::string_view pinged) const;

  EngineClientConfig cfg_;
  std::unique_ptr<HttpClient> http_;
  std::string baseUrl_;  // "http://localhost" for a socket, else scheme://host:port
  mutable std::mutex mu_;
  mutable std::string version_;
  mutable bool negotiated_ = false;
};

// Percent-encodes a query value or path segment (unreserved characters kept).
std::string engineEscape(std::string_view s);
// True when version a is older than b ("1.40" < "1.41" < "1.100").
bool apiVersionLess(std::string_view a, std::string_view b);

}  // namespace movra::dockeragent
