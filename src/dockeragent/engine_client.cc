/*
 * Talks to a container engine over HTTP on a unix socket or TCP and returns its answers as typed
 * documents or classified errors. EngineClient::create runs the options over one config, turns the
 * host into a base URL and builds the client. A document request first settles the API version,
 * then builds a versioned URL, collects the body under a size cap, maps a non-2xx status to an
 * error and decodes the rest. The agreed version and the flag that it is settled are shared by
 * concurrent calls under one mutex. Errors carry sentinel causes, which engineErrorKind and
 * engineStatusCode later recognise.
 */
#include "dockeragent/engine_client.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "dockeragent/engine_decode.h"
#include "utils/helpers.h"

namespace movra::dockeragent {
namespace {

// Identities that engine errors carry as their cause, so callers can classify them.
const Error& errDecode() {
  // A function-local static gives one object for the whole process, so the identity check in
  // engineErrorKind has a fixed error to compare with.
  static const Error e = Error::New("engine document does not decode");
  return e;
}

const Error& errTooLarge() {
  static const Error e = Error::New("engine answer too large");
  return e;
}

// One sentinel per status code, made on first use and kept for the life of the process.
Error statusSentinel(int code) {
  static std::mutex mu;
  static std::map<int, Error> sentinels;
  // The lock covers both lookup and insertion, so two threads meeting a new code at once still end
  // up with the same sentinel.
  std::lock_guard<std::mutex> lock(mu);
  auto it = sentinels.find(code);
  if (it == sentinels.end()) {
    it = sentinels.emplace(code, Error::New(fmt::format("engine status {}", code))).first;
  }
  return it->second;
}

// Recovers the status code from a sentinel: the text "engine status 404" yields 404. The text
// alone is not enough, since another error could be worded the same, so the candidate must also be
// the very sentinel kept for that code. code is written only on success.
bool isStatusSentinel(const Error& e, int& code) {
  const std::string& t = e.text();
  constexpr std::string_view kPrefix = "engine status ";
  if (t.rfind(kPrefix, 0) != 0) return false;
  int c = 0;
  auto [p, ec] = std::from_chars(t.data() + kPrefix.size(), t.data() + t.size(), c);
  // The number must run to the end of the text; trailing characters mean this is some other
  // message.
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  if (!e.sameAs(statusSentinel(c))) return false;
  code = c;
  return true;
}

// Accepts dot-separated runs of digits such as "1.41" or "1"; refuses empty text, a leading or
// trailing dot, and doubled dots.
bool validVersion(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.') {
      // Reading one past i stays in bounds because a trailing dot was already refused above.
      if (v[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

Error requireFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing
  // path ends in the returned error.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error::New(fmt::format("engine TLS material {} is not a readable file", quote(path)));
  }
  return {};
}

// A path segment that cannot step out of its place ("." and ".." included).
std::string pathSegment(std::string_view s) {
  // The dot is an unreserved character that engineEscape leaves alone, so these two segments need
  // their own encoding.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return engineEscape(s);
}

// Builds the engine's filter parameter: a JSON object with one key and an array of accepted
// values, such as {"status":["running","paused"]}, percent-encoded as a whole so its quotes and
// braces can stand in a query.
std::string statusFilterQuery(std::string_view key, const std::vector<std::string>& values) {
  JsonWriter w;
  w.beginObject().key(key).beginArray();
  for (const std::string& v : values) w.string(v);
  w.endArray().endObject();
  return "filters=" + engineEscape(w.text());
}

}  // namespace

std::string engineEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned because c >> 4 indexes kHex; a negative char would index
  // outside it. A slash (0x2F) becomes "%2F", and UTF-8 text is encoded byte by byte.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Compares part by part as numbers, not as text: "1.9" is less than "1.24" because 9 < 24. A
// missing part counts as 0, so "1" and "1.0" are equal and neither is less.
bool apiVersionLess(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = split(a, "."), pb = split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long x = 0, y = 0;
    if (i < pa.size()) std::from_chars(pa[i].data(), pa[i].data() + pa[i].size(), x);
    if (i < pb.size()) std::from_chars(pb[i].data(), pb[i].data() + pb[i].size(), y);
    if (x != y) return x < y;
  }
  return false;
}

EngineErrorKind engineErrorKind(const Error& err) {
  if (err.ok()) return EngineErrorKind::kNone;
  // Cancellation is tested before the fallback because transportError wraps context errors too,
  // and they would otherwise count as transport failures.
  if (isContextError(err)) return EngineErrorKind::kCanceled;
  if (engineStatusCode(err) != 0) return EngineErrorKind::kReply;
  if (isError(err, errDecode())) return EngineErrorKind::kDecode;
  // Whatever matched nothing above lands here, including an answer over the size cap, whose cause
  // is neither a status nor the decode identity.
  return EngineErrorKind::kTransport;
}

int engineStatusCode(const Error& err) {
  // Walks the cause chain from the outermost error inwards, so a status stays findable after
  // callers wrap the error again. 0 means no status was found.
  for (Error e = err; !e.ok(); e = e.cause()) {
    int code = 0;
    if (isStatusSentinel(e, code)) return code;
  }
  return 0;
}

EngineOption withAPIVersionNegotiation() {
  return [](EngineClientConfig& c) {
    // Only sets a wish. A version pinned through the environment still wins, whichever option runs
    // first, because the constructor looks at both flags.
    c.negotiate = true;
    return Error();
  };
}

EngineOption fromEnv(EnvLookup getenv) {
  // The environment is read when create runs the option, not when fromEnv is called. An empty
  // getenv falls back to the process environment; blank values count as unset, so they leave the
  // config as earlier options made it.
  return [getenv = std::move(getenv)](EngineClientConfig& c) -> Error {
    auto env = [&](const char* name) {
      return getenv ? trimSpace(getenv(name)) : utils::GetenvTrim(name);
    };
    if (std::string host = env("DOCKER_HOST"); !host.empty()) c.host = host;
    if (std::string version = env("DOCKER_API_VERSION"); !version.empty()) {
      // It becomes part of every request path, so only a version number is taken.
      if (!validVersion(version)) {
        return Error::New(fmt::format("invalid DOCKER_API_VERSION {}", quote(version)));
      }
      c.version = version;
      // Pinning makes the constructor treat negotiation as done, so this version is used exactly
      // as given.
      c.versionPinned = true;
    }
    std::string certPath = env("DOCKER_CERT_PATH");
    std::string verify = env("DOCKER_TLS_VERIFY");
    if (!certPath.empty()) {
      std::filesystem::path dir(certPath);
      c.caFile = (dir / "ca.pem").string();
      c.certFile = (dir / "cert.pem").string();
      c.keyFile = (dir / "key.pem").string();
      c.tls = true;
      // Any non-empty value switches verification on, "0" included. With a certificate path but no
      // such value, TLS is used without verifying the engine's certificate.
      c.tlsVerify = !verify.empty();
    } else if (!verify.empty()) {
      c.tls = true;  // verified against the system's authorities
      c.tlsVerify = true;
    }
    return Error();
  };
}

EngineOption withHost(std::string host) {
  return [host = std::move(host)](EngineClientConfig& c) {
    // An empty host keeps what an earlier option or the default set, so an unset setting can be
    // passed straight through.
    if (!host.empty()) c.host = host;
    return Error();
  };
}

Result<std::unique_ptr<EngineClient>> EngineClient::create(
    const std::vector<EngineOption>& options) {
  EngineClientConfig cfg;
  // Options apply in the order given, so a later one overrides an earlier one: withHost placed
  // after fromEnv beats DOCKER_HOST. The first error stops creation.
  for (const EngineOption& opt : options) {
    if (Error e = opt(cfg); !e.ok()) return e;
  }
  HttpClientOptions http;
  http.timeout = std::chrono::nanoseconds(0);  // callers bound every exchange with a context
  http.proxy = ProxyMode::kNone;
  http.maxBodyBytes = kMaxListBytes;
  // A redirect therefore comes back as a 3xx answer, which takeBody reports as an error with that
  // status.
  http.followRedirects = false;
  std::string baseUrl;
  const std::string& host = cfg.host;
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("unable to parse engine address {}: {}", quote(host), why));
  };
  size_t sep = host.find("://");
  if (sep == std::string::npos) return bad("expected unix:// or tcp://");
  std::string scheme = toLower(host.substr(0, sep));
  std::string rest = host.substr(sep + 3);
  if (scheme == "unix") {
    if (rest.empty() || rest.front() != '/') return bad("the socket path must be absolute");
    http.unixSocketPath = rest;
    // The socket path decides where the connection goes; the URL still needs a host, so a fixed
    // one is used. TLS settings are not applied to a unix socket.
    baseUrl = "http://localhost";
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    // Trailing slashes are already gone, so "host:2375/" passes as "host:2375", while
    // "host:2375/x" is refused. Paths, queries and user parts would otherwise mix with the paths
    // appended to the base URL.
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) {
      return bad("expected host:port");
    }
    // The config's TLS flag upgrades only tcp; http stays plain and https is encrypted whatever
    // the flag says.
    bool tls = scheme == "https" || (scheme == "tcp" && cfg.tls);
    baseUrl = (tls ? "https://" : "http://") + rest;
    if (tls) {
      http.insecureSkipVerify = !cfg.tlsVerify;
      for (const std::string* f : {&cfg.caFile, &cfg.certFile, &cfg.keyFile}) {
        // The names are empty when TLS was switched on without a certificate path; there is then
        // nothing to check.
        if (f->empty()) continue;
        if (Error e = requireFile(*f); !e.ok()) return e;
      }
      http.caFile = cfg.caFile;
      http.certFile = cfg.certFile;
      http.keyFile = cfg.keyFile;
    }
  } else {
    return bad("expected unix:// or tcp://");
  }
  auto client = std::make_unique<HttpClient>(std::move(http));
  return std::unique_ptr<EngineClient>(
      new EngineClient(std::move(cfg), std::move(client), std::move(baseUrl)));
}

EngineClient::EngineClient(EngineClientConfig cfg, std::unique_ptr<HttpClient> http,
                           std::string baseUrl)
    : cfg_(std::move(cfg)), http_(std::move(http)), baseUrl_(std::move(baseUrl)) {
  version_ = cfg_.version;
  // Without negotiation, or with a pinned version, the client starts out settled and
  // ensureNegotiated never pings.
  negotiated_ = !cfg_.negotiate || cfg_.versionPinned;
}

EngineClient::~EngineClient() = default;

std::string EngineClient::apiVersion() const {
  // Takes mu_, which ensureNegotiated also holds while it works, so this must not be called,
  // directly or through buildRequest, from code that already holds the lock.
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

void EngineClient::close() const { http_->closeIdle(); }

Error EngineClient::transportError(const HttpRequest& req, const Error& err) const {
  // The HTTP layer's text begins with `Get "<url>": `; the engine address says more.
  std::string reason = err.text();
  std::string prefix =
      fmt::format("{} \"{}\": ", req.method == "GET" ? "Get" : req.method, req.url);
  if (reason.rfind(prefix, 0) == 0) reason = reason.substr(prefix.size());
  // Relies on req.url beginning with baseUrl_, as every request built here does; what remains is
  // the path with its version and query.
  std::string path = req.url.substr(baseUrl_.size());
  if (isContextError(err)) {
    return Error::withCause(fmt::format("engine request {} {}: {}", req.method, path, reason), err);
  }
  return Error::withCause(fmt::format("cannot connect to the engine at {}: {}", cfg_.host, reason),
                          err);
}

Error EngineClient::ensureNegotiated(const Context& ctx) const {
  // Held across the ping, so concurrent first requests wait for one exchange instead of each
  // sending their own.
  std::lock_guard<std::mutex> lock(mu_);
  if (negotiated_) return {};
  HttpRequest req;
  // The ping path carries no version, since none is agreed yet.
  req.url = baseUrl_ + "/_ping";
  Result<HttpResponse> resp = http_->send(ctx, req);
  if (!resp.ok()) return transportError(req, resp.error());
  std::string engineVersion = trimSpace(resp->header("API-Version"));
  if (engineVersion.empty()) {
    // An answer without the header comes from an engine older than the header itself.
    if (resp->statusCode >= 300) return {};  // try again with the next request
    engineVersion = "1.24";
  }
  // Negotiation only lowers the version: configured 1.44 against an engine at 1.41 gives 1.41,
  // while an engine at 1.47 leaves 1.44. A malformed header is ignored and the configured version
  // stands.
  if (validVersion(engineVersion) && apiVersionLess(engineVersion, version_)) {
    version_ = engineVersion;
  }
  negotiated_ = true;
  return {};
}

HttpRequest EngineClient::buildRequest(std::string_view path, std::string_view query) const {
  HttpRequest req;
  // Reads the version at this moment, so ensureNegotiated has to run first or the path may carry a
  // version the engine does not speak.
  req.url = fmt::format("{}/v{}{}", baseUrl_, apiVersion(), path);
  if (!query.empty()) req.url += fmt::format("?{}", query);
  return req;
}

Result<std::string> EngineClient::takeBody(const HttpRequest& req,
                                           Result<HttpResponse> response) const {
  if (!response.ok()) {
    // Passed on unchanged, because transportError would describe an engine that did answer as one
    // that cannot be reached.
    if (isError(response.error(), errTooLarge())) return response.error();
    return transportError(req, response.error());
  }
  HttpResponse& r = *response;
  if (r.statusCode >= 200 && r.statusCode < 300) return std::move(r.body);
  std::string message = engineErrorMessage(r.body);
  std::string text = message.empty() ? fmt::format("engine responded {}", r.status)
                                     : fmt::format("engine responded {}: {}", r.status, message);
  // The sentinel as cause lets engineStatusCode return the number without parsing this message.
  return Error::withCause(std::move(text), statusSentinel(r.statusCode));
}

// Gathers the body chunk by chunk so that each request can have its own cap. An answer of exactly
// cap bytes is accepted; the chunk that would pass it is not stored.
Result<HttpResponse> EngineClient::exchange(const Context& ctx, const HttpRequest& req,
                                            size_t cap) const {
  std::string body;
  bool tooLarge = false;
  Result<HttpResponse> resp = http_->sendStreaming(ctx, req, [&](std::string_view chunk) {
    if (body.size() + chunk.size() > cap) {
      tooLarge = true;
      return Error::New(fmt::format("engine answer exceeds {} bytes", cap));
    }
    body.append(chunk);
    return Error();
  });
  // The flag, not the returned error, decides the outcome, so an oversized answer is recognised
  // however the HTTP layer words the aborted transfer.
  if (tooLarge) {
    return Error::withCause(fmt::format("engine answer to GET {} exceeds {} bytes",
                                        req.url.substr(baseUrl_.size()), cap),
                            errTooLarge());
  }
  if (resp.ok()) resp->body = std::move(body);
  return resp;
}

Result<std::string> EngineClient::getBody(const Context& ctx, std::string_view path,
                                          std::string_view query, size_t cap) const {
  if (Error e = ensureNegotiated(ctx); !e.ok()) return e;
  HttpRequest req = buildRequest(path, query);
  return takeBody(req, exchange(ctx, req, cap));
}

namespace {

// Joins fetching and decoding. A failed fetch keeps its own error and cause; a failed decode keeps
// the decoder's text and gains the decode identity.
template <class T>
Result<T> decoded(Result<std::string> body, Result<T> (*decode)(std::string_view)) {
  if (!body.ok()) return body.error();
  Result<T> doc = decode(*body);
  if (!doc.ok()) return Error::withCause(doc.error().text(), errDecode());
  return doc;
}

}  // namespace

Result<EngineInfo> EngineClient::info(const Context& ctx) const {
  if (Error e = ensureNegotiated(ctx); !e.ok()) return e;
  HttpRequest req = buildRequest("/info", "");
  // Repeats the steps of getBody by hand because the answer's headers are needed too, and getBody
  // returns only the body.
  Result<HttpResponse> resp = exchange(ctx, req, kMaxDocumentBytes);
  EngineInfo out;
  if (resp.ok()) {
    // Must happen before resp is moved into takeBody below.
    out.libpodAPIVersion = resp->header("Libpod-Api-Version");
    out.server = resp->header("Server");
  }
  Result<Info> info = decoded<Info>(takeBody(req, std::move(resp)), decodeInfo);
  if (!info.ok()) return info.error();
  out.info = std::move(*info);
  return out;
}

Result<std::vector<ContainerSummary>> EngineClient::containerList(
    const Context& ctx, bool all, const std::vector<std::string>& statusFilters) const {
  std::vector<std::string> query;
  if (all) query.push_back("all=1");
  // With neither all nor filters the joined query is empty and buildRequest adds no question mark.
  if (!statusFilters.empty()) query.push_back(statusFilterQuery("status", statusFilters));
  return decoded<std::vector<ContainerSummary>>(
      getBody(ctx, "/containers/json", join(query, "&"), kMaxListBytes), decodeContainerList);
}

Result<ContainerInspect> EngineClient::containerInspect(const Context& ctx, std::string_view id,
                                                        bool size) const {
  std::string path = fmt::format("/containers/{}/json", pathSegment(id));
  return decoded<ContainerInspect>(getBody(ctx, path, size ? "size=1" : "", kMaxDocumentBytes),
                                   decodeContainerInspect);
}

Result<Stats> EngineClient::containerStatsOneShot(const Context& ctx, std::string_view id) const {
  std::string path = fmt::format("/containers/{}/stats", pathSegment(id));
  // stream=false makes the engine end after one document instead of sending them continuously;
  // one-shot=true spares the wait for a second sample, so precpu_stats is no basis for a rate.
  return decoded<Stats>(getBody(ctx, path, "stream=false&one-shot=true", kMaxDocumentBytes),
                        decodeStats);
}

Result<std::vector<SwarmService>> EngineClient::serviceList(const Context& ctx) const {
  return decoded<std::vector<SwarmService>>(getBody(ctx, "/services", "status=true", kMaxListBytes),
                                            decodeServiceList);
}

Result<std::vector<SwarmTask>> EngineClient::taskList(const Context& ctx,
                                                      std::string_view nodeFilter) const {
  std::string query;
  // An empty node filter sends no filter, which asks for the tasks of every node.
  if (!nodeFilter.empty()) query = statusFilterQuery("node", {std::string(nodeFilter)});
  return decoded<std::vector<SwarmTask>>(getBody(ctx, "/tasks", query, kMaxListBytes),
                                         decodeTaskList);
}

}  // namespace movra::dockeragent
