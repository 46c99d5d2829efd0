/*
 * Options fill an EngineClientConfig, from which create() builds the base URL and the HTTP client;
 * an operation then settles the API version, builds a versioned URL, runs the exchange and decodes
 * the answer. Single documents are collected whole and then decoded, while lists are fed chunk by
 * chunk into a decoder through a sink. Failures keep an ErrorKind along the way, which
 * engineErrorKind() later reads. The state that changes after construction is version_ and
 * negotiated_, both guarded by mu_. ensureNegotiated() has to run before buildRequest(), or the
 * URL carries the version set at construction.
 */
#include "dockeragent/engine/engine_client.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/url_policy.h"
#include "dockeragent/engine/engine_decode.h"

namespace movra::dockeragent {
namespace {

// Accepts digits in components parted by single dots, with no limit on their number: "1.41", "1"
// and "1.2.3" pass; "", ".1", "1.", "1..4" and "v1.41" fail.
bool validVersion(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.') {
      // Reading one character ahead stays in range because a trailing dot was refused above.
      if (v[i + 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The leading digits of a version component without its leading zeros: compared by length and
// then as text, they order like the numbers, however long (an integer would overflow, at 2^31 on
// 32-bit builds, and one version text would then order differently from build to build).
std::string_view componentDigits(std::string_view c) {
  // Both searches give npos when nothing stops them, which min() turns into the size. "041-rc"
  // becomes "041" and then "41"; "0" becomes "", the same as an absent component.
  c = c.substr(0, std::min(c.size(), c.find_first_not_of("0123456789")));
  return c.substr(std::min(c.size(), c.find_first_not_of('0')));
}

Error requireFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path, a directory and
  // a failed lookup end in the same error.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Error::New(fmt::format("engine TLS material {} is not a readable file", quote(path)));
  }
  return {};
}

// A path segment that cannot step out of its place ("." and ".." included).
std::string pathSegment(std::string_view s) {
  // engineEscape() keeps dots, as they are unreserved, so the two segments with a meaning in paths
  // are spelled out here. A name such as "a.b" goes through unchanged.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return engineEscape(s);
}

// Builds an object with one key and an array of values, then escapes the whole text so that its
// quotes, braces and any "&" inside a value can't break up the query. taskList() uses it too, with
// the key "node".
std::string statusFilterQuery(std::string_view key, const std::vector<std::string>& values) {
  JsonWriter w;
  w.beginObject().key(key).beginArray();
  for (const std::string& v : values) w.string(v);
  w.endArray().endObject();
  return "filters=" + engineEscape(w.text());
}

}  // namespace

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. "a/b" gives "a%2Fb":
// '/' is 0x2F, whose high half picks '2' and low half 'F'.
std::string engineEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Built at compile time from explicit ranges, so the result doesn't depend on the locale as
  // isalnum() would.
  static constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                  c == '~';
    }
    return t;
  }();
  std::string out;
  out.reserve(s.size());
  // Runs of unreserved bytes (an engine's ID is one) are appended whole.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && kUnreserved[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.substr(i, j - i));
    if (j == s.size()) break;
    // Without the unsigned type, a byte of 0x80 or more could be negative where char is signed,
    // and the shift below would index before kHex.
    auto c = static_cast<unsigned char>(s[j]);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    i = j + 1;
  }
  return out;
}

// A strict order, so equal versions give false both ways. For "1.9" and "1.41" the first
// components tie, then "9" is shorter than "41" and so older. The shorter version is padded with
// empty components, which makes "1" equal to "1.0".
bool apiVersionLess(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = split(a, "."), pb = split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? componentDigits(pa[i]) : "";
    std::string_view y = i < pb.size() ? componentDigits(pb[i]) : "";
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  return false;
}

// The context check comes before the switch so that a cancellation is reported as such whatever
// kind the error carries. Kinds without a case of their own, kRefused and kTooLarge among them,
// count as transport.
EngineErrorKind engineErrorKind(const Error& err) {
  if (err.ok()) return EngineErrorKind::kNone;
  if (isContextError(err)) return EngineErrorKind::kCanceled;
  switch (err.kind()) {
    case ErrorKind::kPeerStatus:
      return EngineErrorKind::kReply;
    case ErrorKind::kDecode:
      return EngineErrorKind::kDecode;
    default:
      return EngineErrorKind::kTransport;
  }
}

int engineStatusCode(const Error& err) {
  return err.kind() == ErrorKind::kPeerStatus ? err.statusCode() : 0;
}

// Only sets a flag; the ping waits for the first operation. A pinned version wins whichever option
// comes first, because the constructor looks at both flags after all options have run.
EngineOption withAPIVersionNegotiation() {
  return [](EngineClientConfig& c) {
    c.negotiate = true;
    return Error();
  };
}

// The lookups happen when create() applies the option, not when fromEnv() is called, so whatever
// getenv refers to must still be alive then.
EngineOption fromEnv(EnvLookup getenv) {
  return [getenv = std::move(getenv)](EngineClientConfig& c) -> Error {
    auto env = [&](const char* name) { return trimSpace(getenv(name)); };
    if (std::string host = env("DOCKER_HOST"); !host.empty()) c.host = host;
    if (std::string version = env("DOCKER_API_VERSION"); !version.empty()) {
      // It becomes part of every request path, so only a version number is taken.
      if (!validVersion(version)) {
        return Error::New(fmt::format("invalid DOCKER_API_VERSION {}", quote(version)));
      }
      c.version = version;
      c.versionPinned = true;
    }
    std::string certPath = env("DOCKER_CERT_PATH");
    std::string verify = env("DOCKER_TLS_VERIFY");
    // The paths are only composed here; create() checks the files, and only for a TLS address.
    // DOCKER_TLS_VERIFY counts by being non-empty, so "0" turns verification on as well.
    if (!certPath.empty()) {
      std::filesystem::path dir(certPath);
      c.caFile = (dir / "ca.pem").string();
      c.certFile = (dir / "cert.pem").string();
      c.keyFile = (dir / "key.pem").string();
      c.tls = true;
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
    if (!host.empty()) c.host = host;
    return Error();
  };
}

Result<std::unique_ptr<EngineClient>> EngineClient::create(
    const std::vector<EngineOption>& options) {
  EngineClientConfig cfg;
  for (const EngineOption& opt : options) {
    if (Error e = opt(cfg); !e.ok()) return e;
  }
  HttpClientOptions http;
  http.timeout = std::chrono::nanoseconds(0);  // callers bound every exchange with a context
  http.maxBodyBytes = kMaxListBytes;
  // A 3xx answer therefore comes back as it is, and takeBody() reports it as an engine error.
  http.followRedirects = false;
  std::string baseUrl;
  // A reference into cfg, which bad() also uses: cfg must not be moved from until the last address
  // check is done.
  const std::string& host = cfg.host;
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("unable to parse engine address {}: {}", quote(host), why));
  };
  std::optional<UrlPieces> pieces = urlPieces(host);
  if (!pieces) return bad("expected unix:// or tcp://");
  std::string scheme = toLower(pieces->scheme);
  std::string rest(pieces->rest);
  if (scheme == "unix") {
    if (rest.empty() || rest.front() != '/') return bad("the socket path must be absolute");
    http.unixSocketPath = rest;
    // The connection goes through the socket path; this host only completes the URL.
    baseUrl = "http://localhost";
  } else if (scheme == "tcp" || scheme == "http" || scheme == "https") {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) {
      return bad("expected host:port");
    }
    bool tls = scheme == "https" || (scheme == "tcp" && cfg.tls);
    baseUrl = (tls ? "https://" : "http://") + rest;
    if (tls) {
      http.insecureSkipVerify = !cfg.tlsVerify;
      // Checked now so that a missing file fails construction rather than the first request. An
      // empty path means that the file wasn't configured.
      for (const std::string* f : {&cfg.caFile, &cfg.certFile, &cfg.keyFile}) {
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
  // The constructor is private, which make_unique() can't reach.
  return std::unique_ptr<EngineClient>(
      new EngineClient(std::move(cfg), std::move(client), std::move(baseUrl)));
}

// cfg_.version keeps the client's maximum or the pinned version, and chooseVersion() compares
// against it; only version_ changes with negotiation.
EngineClient::EngineClient(EngineClientConfig cfg, std::unique_ptr<HttpClient> http,
                           std::string baseUrl)
    : cfg_(std::move(cfg)), http_(std::move(http)), baseUrl_(std::move(baseUrl)) {
  version_ = cfg_.version;
  // Starting as true means that there is nothing to negotiate, and ensureNegotiated() then never
  // pings.
  negotiated_ = !cfg_.negotiate || cfg_.versionPinned;
}

EngineClient::~EngineClient() = default;

// Returns a copy because version_ may change once the lock is gone. ensureNegotiated() holds the
// same lock during its requests, so this call can wait for the network.
std::string EngineClient::apiVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

void EngineClient::close() const { http_->closeIdle(); }

Error EngineClient::transportError(const HttpRequest& req, const Error& reason) const {
  std::string path = req.url.substr(baseUrl_.size());
  if (isContextError(reason)) {
    return Error::wrap(fmt::format("engine request {} {}", req.method, path), reason);
  }
  // kRefused has to survive the wrapping because exchange() decides on its retry by it; other
  // kinds become kTransport.
  ErrorKind kind =
      reason.kind() == ErrorKind::kRefused ? ErrorKind::kRefused : ErrorKind::kTransport;
  return Error::wrap(fmt::format("cannot connect to the engine at {}", cfg_.host), reason)
      .withKind(kind);
}

Result<std::string> EngineClient::chooseVersion(const Context& ctx, std::string_view pinged) const {
  const std::string clientMax = cfg_.version;
  const bool named = validVersion(pinged);
  std::string chosen = named && apiVersionLess(pinged, clientMax) ? std::string(pinged) : clientMax;
  // An engine's minimum is never above the version it names, so only an engine that names
  // none, or one newer than this client, can refuse what was chosen.
  if (named && !apiVersionLess(clientMax, pinged)) return chosen;
  HttpRequest req;
  req.url = baseUrl_ + "/version";
  Result<std::string> body = takeBody(exchange(ctx, std::move(req), kMaxDocumentBytes));
  Result<EngineVersion> range =
      body.ok() ? decodeVersion(*body) : Result<EngineVersion>(body.error());
  if (!range.ok()) {
    // Passed on instead of falling back, so that negotiated_ stays false and the next operation
    // negotiates afresh.
    if (isContextError(range.error())) return range.error();
    // An engine without /version is older than the header as well.
    return named ? chosen : std::string(kFallbackAPIVersion);
  }
  // With no usable version from the ping, the document's own decides: 1.41 is taken as it is, 1.60
  // is lowered to 1.55, and an unreadable one gives kFallbackAPIVersion.
  if (!named) {
    const std::string& newest = range->ApiVersion;
    chosen = validVersion(newest) && apiVersionLess(newest, clientMax)
                 ? newest
                 : (validVersion(newest) ? clientMax : std::string(kFallbackAPIVersion));
  }
  const std::string& oldest = range->MinAPIVersion;
  if (validVersion(oldest) && apiVersionLess(chosen, oldest)) {
    if (apiVersionLess(clientMax, oldest)) {
      return Error::New(
          fmt::format("the engine at {} speaks API version {} and newer, this client at most {}",
                      cfg_.host, clipText(oldest), clientMax));
    }
    // Reached when the choice fell below a minimum that the client can still speak: a fallback of
    // 1.24 against a minimum of 1.40 is raised to 1.40.
    chosen = oldest;
  }
  return chosen;
}

// The lock is held through the requests, so operations that start together wait for one
// negotiation and then find negotiated_ set. A failure leaves it unset. After an error answer
// without the header this returns success, and the current request goes out with the version set
// at construction.
Error EngineClient::ensureNegotiated(const Context& ctx) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (negotiated_) return {};
  HttpRequest req;
  // The URL is put together by hand, here and in chooseVersion(), since no version is settled yet
  // and buildRequest() would lock mu_ a second time, which a std::mutex doesn't allow.
  req.url = baseUrl_ + "/_ping";
  Result<HttpResponse> resp = exchange(ctx, std::move(req), kMaxDocumentBytes);
  if (!resp.ok()) return resp.error();
  std::string engineVersion = trimSpace(resp->header("API-Version"));
  // An error answer without the header says nothing: try again with the next request.
  if (engineVersion.empty() && resp->statusCode >= 300) return {};
  Result<std::string> chosen = chooseVersion(ctx, engineVersion);
  if (!chosen.ok()) return chosen.error();
  version_ = *chosen;
  negotiated_ = true;
  return {};
}

HttpRequest EngineClient::buildRequest(std::string_view path, std::string_view query) const {
  HttpRequest req;
  std::string& url = req.url;
  {
    std::lock_guard<std::mutex> lock(mu_);
    url.reserve(baseUrl_.size() + 2 + version_.size() + path.size() + 1 + query.size());
    url.append(baseUrl_).append("/v").append(version_);
  }
  url.append(path);
  if (!query.empty()) url.append("?").append(query);
  return req;
}

// When a sink took the document, the string returned on success is empty, and getList() looks only
// at the error.
Result<std::string> EngineClient::takeBody(Result<HttpResponse> response) const {
  if (!response.ok()) return response.error();
  HttpResponse& r = *response;
  if (r.statusCode >= 200 && r.statusCode < 300) return std::move(r.body);
  std::string message = engineErrorMessage(r.body);
  std::string text = message.empty() ? fmt::format("engine responded {}", r.status)
                                     : fmt::format("engine responded {}: {}", r.status, message);
  return Error::New(std::move(text), ErrorKind::kPeerStatus, r.statusCode);
}

Result<HttpResponse> EngineClient::sendOnce(const Context& ctx, const HttpRequest& req, size_t cap,
                                            const BodySink& sink) const {
  std::string body;
  bool toSink = false;
  // Kept aside so that the sink's own error is returned as it is, ahead of whatever the HTTP layer
  // makes of the aborted transfer.
  Error sinkErr;
  auto onHead = [&](const HttpResponse& head) {
    // An error answer is collected for its message; only a document goes to the sink.
    toSink = sink && head.statusCode >= 200 && head.statusCode < 300;
    return Error();
  };
  auto onChunk = [&](std::string_view chunk) {
    if (!toSink) {
      body.append(chunk);
      return Error();
    }
    sinkErr = sink(chunk);
    return sinkErr;
  };
  Result<HttpResponse> resp = http_->sendStreaming(ctx, req, onHead, onChunk);
  if (!sinkErr.ok()) return sinkErr;
  if (!resp.ok() && resp.error().kind() == ErrorKind::kTooLarge) {
    return Error::New(fmt::format("engine answer to GET {} exceeds {} bytes",
                                  req.url.substr(baseUrl_.size()), cap),
                      ErrorKind::kTooLarge);
  }
  // Every other failure is the exchange's: its reason without the request says it.
  if (!resp.ok()) {
    // Takes the reason out of the HTTP layer's wrapping, since transportError() adds its own text;
    // an error without a cause is used itself.
    Error reason = resp.error().cause();
    return transportError(req, reason.ok() ? resp.error() : reason);
  }
  // Holds the collected chunks, which with a sink are those of an error answer, so takeBody() can
  // find the engine's message in them.
  resp->body = std::move(body);
  return resp;
}

Result<HttpResponse> EngineClient::exchange(const Context& ctx, HttpRequest req, size_t cap,
                                            const BodySink& sink) const {
  req.maxBodyBytes = cap;
  // A second try sends the document from its start, so it must not follow one that has already
  // given the sink some bytes. The wrapper below notes that, and stays empty without a sink so
  // that sendOnce() collects the body.
  bool fed = false;
  BodySink counted;
  if (sink) {
    counted = [&](std::string_view chunk) {
      fed = true;
      return sink(chunk);
    };
  }
  Result<HttpResponse> resp = sendOnce(ctx, req, cap, counted);
  // Tried again only when the engine never got to answer: nothing reached the sink.
  if (resp.ok() || resp.error().kind() != ErrorKind::kRefused || fed || !retryWorthwhile()) {
    return resp;
  }
  // The pause ends early with the context, and the request is then reported as canceled rather
  // than refused.
  if (ctx.waitFor(kRefusedRetryPause)) return transportError(req, ctx.err());
  return sendOnce(ctx, req, cap, counted);
}

// TCP addresses have no socket path and may be tried again. A failed lookup of the socket file
// counts as absent.
bool EngineClient::retryWorthwhile() const {
  // A socket file that is not there will not be there a moment later either.
  const std::string& socket = http_->options().unixSocketPath;
  if (socket.empty()) return true;
  std::error_code ec;
  return std::filesystem::exists(socket, ec);
}

Result<std::string> EngineClient::getBody(const Context& ctx, std::string_view path,
                                          std::string_view query, size_t cap) const {
  if (Error e = ensureNegotiated(ctx); !e.ok()) return e;
  HttpRequest req = buildRequest(path, query);
  return takeBody(exchange(ctx, std::move(req), cap));
}

namespace {

// Errors of the exchange pass through with their kind; only a failure of the decoder is marked
// kDecode, which is how engineErrorKind() tells a bad document from a bad connection.
template <class T>
Result<T> decoded(Result<std::string> body, Result<T> (*decode)(std::string_view)) {
  if (!body.ok()) return body.error();
  Result<T> doc = decode(*body);
  if (!doc.ok()) return doc.error().withKind(ErrorKind::kDecode);
  return doc;
}

}  // namespace

template <class T>
Result<std::vector<T>> EngineClient::getList(const Context& ctx, std::string_view path,
                                             std::string_view query) const {
  if (Error e = ensureNegotiated(ctx); !e.ok()) return e;
  HttpRequest req = buildRequest(path, query);
  ListDecoder<T> decoder;
  Error decodeErr;
  auto sink = [&](std::string_view chunk) {
    decodeErr = decoder.feed(chunk);
    return decodeErr;
  };
  Result<std::string> body = takeBody(exchange(ctx, std::move(req), kMaxListBytes, sink));
  // Looked at before the body because a decoder error also aborts the exchange and comes back
  // through it without the kDecode mark.
  if (!decodeErr.ok()) return decodeErr.withKind(ErrorKind::kDecode);
  if (!body.ok()) return body.error();
  Result<std::vector<T>> list = decoder.finish();
  if (!list.ok()) return list.error().withKind(ErrorKind::kDecode);
  return list;
}

Result<EngineInfo> EngineClient::info(const Context& ctx) const {
  if (Error e = ensureNegotiated(ctx); !e.ok()) return e;
  HttpRequest req = buildRequest("/info", "");
  // Calls exchange() itself, as getBody() would drop the headers. They are copied before resp is
  // moved into takeBody().
  Result<HttpResponse> resp = exchange(ctx, std::move(req), kMaxDocumentBytes);
  EngineInfo out;
  if (resp.ok()) {
    out.libpodAPIVersion = resp->header("Libpod-Api-Version");
    out.server = resp->header("Server");
  }
  Result<Info> info = decoded<Info>(takeBody(std::move(resp)), decodeInfo);
  if (!info.ok()) return info.error();
  out.info = std::move(*info);
  return out;
}

Result<std::vector<ContainerSummary>> EngineClient::containerList(
    const Context& ctx, bool all, const std::vector<std::string>& statusFilters) const {
  // Both parts are optional: with neither, the joined query is empty and buildRequest() adds no
  // "?".
  std::vector<std::string> query;
  if (all) query.push_back("all=1");
  if (!statusFilters.empty()) query.push_back(statusFilterQuery("status", statusFilters));
  return getList<ContainerSummary>(ctx, "/containers/json", join(query, "&"));
}

Result<ContainerInspect> EngineClient::containerInspect(const Context& ctx, std::string_view id,
                                                        bool size) const {
  // Escaping keeps the id a single segment: "a/b" asks for "/containers/a%2Fb/json".
  std::string path = fmt::format("/containers/{}/json", pathSegment(id));
  return decoded<ContainerInspect>(getBody(ctx, path, size ? "size=1" : "", kMaxDocumentBytes),
                                   decodeContainerInspect);
}

Result<Stats> EngineClient::containerStatsOneShot(const Context& ctx, std::string_view id) const {
  std::string path = fmt::format("/containers/{}/stats", pathSegment(id));
  return decoded<Stats>(getBody(ctx, path, "stream=false&one-shot=true", kMaxDocumentBytes),
                        decodeStats);
}

Result<std::vector<SwarmService>> EngineClient::serviceList(const Context& ctx) const {
  return getList<SwarmService>(ctx, "/services", "status=true");
}

Result<std::vector<SwarmTask>> EngineClient::taskList(const Context& ctx,
                                                      std::string_view nodeFilter) const {
  std::string query;
  if (!nodeFilter.empty()) query = statusFilterQuery("node", {std::string(nodeFilter)});
  return getList<SwarmTask>(ctx, "/tasks", query);
}

}  // namespace movra::dockeragent
