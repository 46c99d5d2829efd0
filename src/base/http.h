// HttpClient: every HTTP exchange of the agent, over libcurl.
//
// Options per client: TLS 1.2 minimum; certificate verification switch; the proxy settings
// (the standard proxy environment as the caller read it; the local host and loopback
// addresses never proxied; libcurl never reads the environment itself), none by default; a total
// time limit per exchange (connection, redirects, whole body); Unix-socket transport for engines;
// TLS client material. Redirects are followed (at most 10) and the final status counts; the
// sensitive headers (X-API-Token, Authorization by default) are never sent to another host than the
// one first asked, and a redirect from https to plain http is refused with an error. 301/302/303
// turn a POST into a GET without body; 307/308 keep method and body.
//
// A response carries the status code, the status text "CODE Reason" (the standard reason
// phrase when the server sends none), the headers and the body, collected up to a cap (an
// error beyond it) or streamed to a sink.
//
// Thread-safety: one client may be used by several tasks at once; idle connections are kept
// and reused. doMany() runs many exchanges at once on libcurl's multi interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ca_file.h"
#include "base/context.h"
#include "base/reason_phrase.h"
#include "base/result.h"
#include "base/url_policy.h"

namespace movra {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL (for a Unix socket: http://localhost/...)
  std::vector<HttpHeader> headers;
  std::string body;
  // Body bytes of the final response beyond which the exchange fails; 0: the client's
  // maxBodyBytes for a collected body, none for a streamed one.
  size_t maxBodyBytes = 0;
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "200 OK", "500 Internal Server Error"
  std::vector<HttpHeader> headers;
  std::string body;  // empty when streamed to a sink
  // First header value with this name (case-insensitive); empty when missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);  // whole exchange; 0 = none
  bool insecureSkipVerify = false;
  ProxySettings proxy;                     // all empty: every exchange goes direct
  size_t maxBodyBytes = 16 * 1024 * 1024;  // collected bodies above this fail
  std::string unixSocketPath;              // non-empty: every exchange goes over this socket
  std::string caFile, certFile, keyFile;   // TLS material (engines over tcp:// with TLS)
  // A PEM file of CA certificates trusted in addition to the system's store (caFile replaces
  // the store instead). An unreadable file fails each TLS exchange; see checkCaFile.
  std::string extraCaFile;
  bool followRedirects = true;
  std::vector<std::string> sensitiveHeaders = {"X-API-Token", "Authorization"};
};

// Called with each piece of the body as it arrives; return an error to abort the exchange.
using BodySink = std::function<Error(std::string_view chunk)>;

// Sees the final response's status and headers (body empty) before the first piece of its body
// reaches the sink, or at its end when it has no body; redirect responses are not shown. An
// error ends the exchange at once: no body is read and the result is that error.
using HeadCheck = std::function<Error(const HttpResponse& head)>;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return opts_; }

  // One exchange under ctx and the client's time limit. Errors (texts are stable):
  //   a failed exchange is `Get "<url>": <reason>`, and its cause() is the reason as an error
  //   of its own, with its kind: the context's sentinel (`... context canceled`; a time-out
  //   `... context deadline exceeded`, DeadlineExceeded()), a refused or reset connection
  //   (kRefused) or another transport failure in curl's words;
  //   a body over the cap is kTooLarge "response body exceeds N bytes";
  //   an error of the sink or of onHead comes back as it is.
  // A status >= 300 is not an error here.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;

  // As send(), but the final response's body goes to sink (redirect bodies are skipped) and
  // only the request's own cap applies; the time limit still does.
  Result<HttpResponse> sendStreaming(const Context& ctx, const HttpRequest& req,
                                     const BodySink& sink) const;
  // As above, with onHead deciding about the final response before any of its body is read.
  Result<HttpResponse> sendStreaming(const Context& ctx, const HttpRequest& req,
                                     const HeadCheck& onHead, const BodySink& sink) const;

  // Many exchanges at once, at most maxInFlight in flight, each with its own time limit
  // perRequestTimeout (0: the client's) counted from its own start; ctx cancels all at once.
  // Results come in request order.
  std::vector<Result<HttpResponse>> sendMany(const Context& ctx,
                                             const std::vector<HttpRequest>& reqs,
                                             size_t maxInFlight,
                                             std::chrono::nanoseconds perRequestTimeout = {}) const;

  // Drops idle connections.
  void closeIdle() const;

  struct Impl;

 private:
  HttpClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra
