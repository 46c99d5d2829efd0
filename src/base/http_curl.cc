// HttpClient over libcurl's multi interface.
//
// Every exchange, single or many, runs on a multi handle on the calling thread: the wait in
// curl_multi_poll is woken by curl_multi_wakeup when the context is cancelled, so cancellation
// is prompt even while the server is silent. The handles come from a pool
// (http_pool_internal.h), so connections are reused.
//
// Redirects are followed here rather than by libcurl so that the sensitive headers, the
// https-to-http rule and the method rewriting follow our rules, and the time limit covers the
// whole chain.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "base/ca_file_internal.h"
#include "base/http.h"
#include "base/http_head.h"
#include "base/http_pool_internal.h"
#include "base/redirect_policy.h"
#include "base/strings.h"
#include "base/url_policy.h"

namespace movra {
namespace {

using Clock = std::chrono::steady_clock;

// Header fields of a typical response (an engine sends about ten).
constexpr size_t kUsualHeaderCount = 16;

// The body of a hop whose redirect dropped the request's (POSTFIELDS wants a text, not null).
const std::string kNoBody;

// "Get", "Post": the method with only its first letter in capitals ("Get" for an empty one).
std::string httpOpWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = toLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// `Get "<url>": <reason>`, wrapping the reason so that callers act on its kind and quote its
// text without the request. The URL goes into a text that gets logged: without its user
// information.
Error exchangeError(std::string_view method, std::string_view url, const Error& cause) {
  return Error::withCause(
      fmt::format("{} \"{}\": {}", httpOpWord(method), redactUrl(url), cause.text()), cause);
}

Error exchangeError(std::string_view method, std::string_view url, std::string reason) {
  return exchangeError(method, url, Error::New(std::move(reason)));
}

// One request's way through its redirects.
struct Exchange {
  // Fixed for the exchange.
  const HttpClientOptions* opts = nullptr;
  const Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  const BodySink* sink = nullptr;     // null: collect up to the cap
  const HeadCheck* onHead = nullptr;  // null: no look at the head before the body
  std::chrono::nanoseconds limit{0};

  // The current hop.
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // the request's, or none once a redirect dropped it
  bool sendBody = false;
  int hops = 0;
  std::optional<Clock::time_point> deadline;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;    // the hop's own, when the request sends header lines
  curl_slist* plainHeaders = nullptr;  // the client's, for a hop that sends none (read only)
  CURLU* parsedUrl = nullptr;          // the current hop's URL, as the transfer's
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string reason;
  HttpResponse got;  // the current response's headers
  std::string collected;
  size_t received = 0;  // body bytes of the final response so far
  bool bodyDecided = false;
  bool discardBody = false;
  size_t discarded = 0;      // body bytes of a redirect read and dropped
  bool redirectCut = false;  // a redirect's body was cut short on purpose
  bool headShown = false;
  std::string shownStatus;  // the status text onHead was shown ("" before)
  Error bodyError;

  std::optional<Result<HttpResponse>> result;

  Exchange() = default;
  ~Exchange() {
    freeHeaders();
    freeParsedUrl();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void freeHeaders() {
    if (headerList != nullptr) curl_slist_free_all(headerList);
    headerList = nullptr;
  }

  void freeParsedUrl() {
    if (parsedUrl != nullptr) curl_url_cleanup(parsedUrl);
    parsedUrl = nullptr;
  }

  void begin() {
    method = req->method.empty() ? "GET" : req->method;
    url = req->url;
    body = &req->body;
    sendBody = true;
    if (limit.count() > 0) deadline = Clock::now() + limit;
  }

  void fail(Error e) { result.emplace(std::move(e)); }

  // 0: none.
  size_t bodyCap() const {
    if (req->maxBodyBytes > 0) return req->maxBodyBytes;
    return sink != nullptr ? 0 : opts->maxBodyBytes;
  }

  std::string headerValue(std::string_view name) const { return got.header(name); }

  bool followable(long code) const {
    return opts->followRedirects && isRedirectStatus(code) && !headerValue("Location").empty();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    HeadLine line = parseHeadLine(std::string_view(data, size * n));
    switch (line.kind) {
      case HeadLine::Kind::kEnd:
        return ex->headersDone() ? size * n : 0;
      case HeadLine::Kind::kStatus:
        // A new response (an interim 1xx one came before): start over.
        ex->got.headers.clear();
        ex->reason = line.reason;
        break;
      case HeadLine::Kind::kField:
        // Room for a usual head at once, not a regrowth every few fields.
        if (ex->got.headers.capacity() == 0) ex->got.headers.reserve(kUsualHeaderCount);
        ex->got.headers.push_back({std::string(line.field.name), std::string(line.field.value)});
        break;
      case HeadLine::Kind::kIgnored:
        break;
    }
    return size * n;
  }

  // At the end of a response's headers. False aborts the transfer: a redirect whose body is not
  // known to be small (it is cut, and the hop ends), or a final response that onHead refuses.
  bool headersDone() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;  // an interim response; the real one follows
    if (followable(code)) {
      std::optional<size_t> length = parseContentLength(headerValue("Content-Length"));
      bool small = length && *length <= kMaxRedirectBodyBytes;
      redirectCut = !small;
      return small;
    }
    Error e = showHead();
    if (e.ok()) return true;
    bodyError = e;
    return false;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    size_t len = size * n;
    if (!ex->bodyDecided) {
      ex->bodyDecided = true;
      long code = 0;
      curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
      ex->discardBody = ex->followable(code);
    }
    if (ex->discardBody) {
      ex->discarded += len;
      if (ex->discarded <= kMaxRedirectBodyBytes) return len;
      ex->redirectCut = true;
      return 0;
    }
    if (Error e = ex->showHead(); !e.ok()) {
      ex->bodyError = e;
      return 0;
    }
    std::string_view chunk(data, len);
    if (size_t cap = ex->bodyCap(); cap > 0 && ex->received + len > cap) {
      ex->bodyError =
          Error::New(fmt::format("response body exceeds {} bytes", cap), ErrorKind::kTooLarge);
      return 0;
    }
    ex->received += len;
    if (ex->sink != nullptr) {
      Error e = (*ex->sink)(chunk);
      if (!e.ok()) {
        ex->bodyError = e;
        return 0;
      }
      return len;
    }
    ex->collected.append(chunk);
    return len;
  }

  // The final response without its body, the headers moved into it.
  HttpResponse head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    HttpResponse r;
    r.statusCode = static_cast<int>(code);
    r.status = shownStatus.empty() ? statusText(r.statusCode, reason) : std::move(shownStatus);
    r.headers = std::move(got.headers);
    return r;
  }

  // Runs onHead once per final response. The headers are lent to it, not copied, and the
  // status text is kept for the result.
  Error showHead() {
    if (onHead == nullptr || headShown) return Error();
    headShown = true;
    HttpResponse r = head();
    Error e = (*onHead)(r);
    got.headers = std::move(r.headers);
    shownStatus = std::move(r.status);
    return e;
  }

  static CURLcode addExtraCa(CURL*, void* sslctx, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (loadPemCertificates(store, ex->opts->extraCaFile) == 0) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(self);
    return ex->ctx->done() ? 1 : 0;
  }

  // Prepares the easy handle for the current hop. False (with the result set) when the hop
  // cannot start.
  bool configure(CURL* e) {
    easy = e;
    curl_easy_reset(e);
    freeHeaders();
    errbuf[0] = '\0';
    reason.clear();
    got.headers.clear();
    collected.clear();
    received = 0;
    bodyDecided = false;
    discardBody = false;
    discarded = 0;
    redirectCut = false;
    headShown = false;
    shownStatus.clear();
    bodyError = Error();

    long timeoutMs = 0;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        fail(exchangeError(method, url, DeadlineExceeded()));
        return false;
      }
      timeoutMs = static_cast<long>(left.count());
    }

    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Handed over parsed: given only the text, libcurl parses it, prints it back and parses
    // some parts again. The flags are those libcurl parses a URL text with; a URL they refuse
    // goes as text only, for libcurl's own error. A fresh handle each time, since setting a URL
    // on a used one resolves it against the old one.
    freeParsedUrl();
    parsedUrl = curl_url();
    if (parsedUrl != nullptr &&
        curl_url_set(parsedUrl, CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      curl_easy_setopt(e, CURLOPT_CURLU, parsedUrl);
    }
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's CONNECT reply is not the server's response: keep it out of the header callback.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts->insecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts->insecureSkipVerify ? 0L : 2L);
    if (!opts->caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts->caFile.c_str());
    if (!opts->extraCaFile.empty()) {
      // Added to the store libcurl has loaded from the system, when each TLS context is made.
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::addExtraCa);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    if (!opts->certFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, opts->certFile.c_str());
    if (!opts->keyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, opts->keyFile.c_str());
    if (timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);

    // Proxy: decided here, so that libcurl never consults the environment itself.
    std::string proxy;
    if (!opts->unixSocketPath.empty()) {
      curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts->unixSocketPath.c_str());
    } else {
      proxy = proxyForUrl(url, opts->proxy);
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    bool hasContentType = false;
    std::optional<bool> otherHost;  // whether this hop leaves the first one's host: asked once
    for (const auto& h : req->headers) {
      bool sensitive = std::any_of(opts->sensitiveHeaders.begin(), opts->sensitiveHeaders.end(),
                                   [&](const std::string& s) { return equalFold(s, h.name); });
      // Before the first redirect the URL is the request's own.
      if (sensitive && !otherHost) otherHost = hops > 0 && hostPort(url) != hostPort(req->url);
      if (sensitive && *otherHost) continue;
      if (!sendBody && (equalFold(h.name, "Content-Type") || equalFold(h.name, "Content-Length"))) {
        continue;
      }
      if (equalFold(h.name, "Content-Type")) hasContentType = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type made up by libcurl.
    if (headerList == nullptr && plainHeaders != nullptr) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, plainHeaders);
    } else {
      headerList = curl_slist_append(headerList, "Expect:");
      if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
    }

    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST" || (sendBody && !body->empty())) {
        // body is empty when a redirect dropped it; it outlives the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
      }
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    return true;
  }

  // Handles the end of a hop. True when another hop follows (configured on the same handle).
  bool finish(CURLcode code) {
    if (Error ce = ctx->err(); !ce.ok()) {
      fail(exchangeError(method, url, ce));
      return false;
    }
    // A redirect's body is never used: cutting it short ends the hop, not the exchange.
    if (code != CURLE_OK && !redirectCut) {
      if (!bodyError.ok()) {
        fail(bodyError);
      } else if (code == CURLE_OPERATION_TIMEDOUT || (deadline && Clock::now() >= *deadline)) {
        fail(exchangeError(method, url, DeadlineExceeded()));
      } else {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
        // A refused or reset connection is worth one more try to a caller that knows the peer
        // (an engine with a short listen backlog); say so as a kind, not only in curl's words.
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        bool refused =
            code == CURLE_COULDNT_CONNECT ||
            ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && osErrno == ECONNRESET);
        fail(exchangeError(
            method, url,
            Error::New(trimSpace(text), refused ? ErrorKind::kRefused : ErrorKind::kUnspecified)));
      }
      return false;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!followable(status)) {
      if (Error e = showHead(); !e.ok()) {
        fail(e);
        return false;
      }
      HttpResponse r = head();
      r.body = std::move(collected);
      result.emplace(std::move(r));
      return false;
    }
    return redirect(status);
  }

  bool redirect(long status) {
    std::string location = headerValue("Location");
    if (hops >= kMaxRedirects) {
      fail(exchangeError(method, url, fmt::format("stopped after {} redirects", kMaxRedirects)));
      return false;
    }
    CURLU* u = curl_url();
    std::string next;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
      char* out = nullptr;
      if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) next = out;
      curl_free(out);
    }
    curl_url_cleanup(u);
    if (next.empty()) {
      fail(
          exchangeError(method, url, fmt::format("invalid redirect location {}", quote(location))));
      return false;
    }
    if (Error e = checkRedirect(url, next); !e.ok()) {
      fail(exchangeError(method, url, e));
      return false;
    }
    ++hops;
    url = next;
    RedirectedRequest nextReq = redirectedRequest(status, method);
    method = std::move(nextReq.method);
    if (!nextReq.keepsBody) {
      sendBody = false;
      body = &kNoBody;
    }
    return configure(easy);
  }
};

}  // namespace

struct HttpClient::Impl {
  CurlPool pool;
  // The header lines of a request that sends none of its own, made once.
  curl_slist* plainHeaders = nullptr;

  Impl() {
    plainHeaders = curl_slist_append(nullptr, "Expect:");
    if (plainHeaders != nullptr) {
      curl_slist* both = curl_slist_append(plainHeaders, "Content-Type:");
      if (both == nullptr) curl_slist_free_all(plainHeaders);
      plainHeaders = both;
    }
  }
  ~Impl() {
    if (plainHeaders != nullptr) curl_slist_free_all(plainHeaders);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Runs the exchanges on one multi handle, at most maxInFlight at once.
  void run(const Context& ctx, std::vector<Exchange>& exs, size_t maxInFlight) {
    for (auto& ex : exs) ex.plainHeaders = plainHeaders;
    std::unique_ptr<CurlSlot> slot = pool.acquire();
    if (slot->multi == nullptr) {
      for (auto& ex : exs) ex.fail(exchangeError(ex.method, ex.url, "cannot create curl handle"));
      return;
    }
    CURLM* multi = slot->multi;
    if (maxInFlight == 0) maxInFlight = 1;
    {
      auto reg = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
      size_t next = 0;
      size_t active = 0;
      size_t finished = 0;
      auto retire = [&](Exchange& ex) {
        curl_multi_remove_handle(multi, ex.easy);
        slot->giveEasy(ex.easy);
        ex.easy = nullptr;
      };
      while (finished < exs.size()) {
        if (Error ce = ctx.err(); !ce.ok()) {
          for (auto& ex : exs) {
            if (ex.result) continue;
            if (ex.easy != nullptr) retire(ex);
            if (ex.method.empty()) ex.begin();
            ex.fail(exchangeError(ex.method, ex.url, ce));
          }
          break;
        }
        while (active < maxInFlight && next < exs.size()) {
          Exchange& ex = exs[next++];
          ex.begin();
          CURL* e = slot->takeEasy();
          if (e == nullptr) {
            ex.fail(exchangeError(ex.method, ex.url, "cannot create curl handle"));
          } else if (!ex.configure(e)) {
            slot->giveEasy(e);
            ex.easy = nullptr;
          } else if (curl_multi_add_handle(multi, e) != CURLM_OK) {
            slot->giveEasy(e);
            ex.easy = nullptr;
            ex.fail(exchangeError(ex.method, ex.url, "cannot start transfer"));
          } else {
            ++active;
            continue;
          }
          ++finished;
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg != CURLMSG_DONE) continue;
          Exchange* ex = nullptr;
          curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ex));
          CURLcode code = m->data.result;
          curl_multi_remove_handle(multi, ex->easy);
          if (ex->finish(code) && curl_multi_add_handle(multi, ex->easy) == CURLM_OK) continue;
          if (!ex->result) ex->fail(exchangeError(ex->method, ex->url, "cannot start transfer"));
          slot->giveEasy(ex->easy);
          ex->easy = nullptr;
          --active;
          ++finished;
        }
        if (finished >= exs.size() || (active < maxInFlight && next < exs.size())) continue;
        // Wait for activity, libcurl's own timers, a cancellation wake-up or the context's
        // deadline, whichever comes first.
        int waitMs = 1000;
        if (auto d = ctx.deadline()) {
          auto until = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
          waitMs = static_cast<int>(std::clamp<long long>(until, 0, waitMs));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      }
    }
    pool.release(std::move(slot));
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : opts_(std::move(options)), impl_(std::make_unique<Impl>()) {
  curlGlobalInit();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  std::vector<Exchange> exs(1);
  exs[0].opts = &opts_;
  exs[0].ctx = &ctx;
  exs[0].req = &req;
  exs[0].limit = opts_.timeout;
  impl_->run(ctx, exs, 1);
  return std::move(*exs[0].result);
}

Result<HttpResponse> HttpClient::sendStreaming(const Context& ctx, const HttpRequest& req,
                                               const BodySink& sink) const {
  return sendStreaming(ctx, req, HeadCheck(), sink);
}

Result<HttpResponse> HttpClient::sendStreaming(const Context& ctx, const HttpRequest& req,
                                               const HeadCheck& onHead,
                                               const BodySink& sink) const {
  std::vector<Exchange> exs(1);
  exs[0].opts = &opts_;
  exs[0].ctx = &ctx;
  exs[0].req = &req;
  exs[0].sink = &sink;
  if (onHead) exs[0].onHead = &onHead;
  exs[0].limit = opts_.timeout;
  impl_->run(ctx, exs, 1);
  return std::move(*exs[0].result);
}

std::vector<Result<HttpResponse>> HttpClient::sendMany(
    const Context& ctx, const std::vector<HttpRequest>& reqs, size_t maxInFlight,
    std::chrono::nanoseconds perRequestTimeout) const {
  std::vector<Exchange> exs(reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    exs[i].opts = &opts_;
    exs[i].ctx = &ctx;
    exs[i].req = &reqs[i];
    exs[i].limit = perRequestTimeout.count() > 0 ? perRequestTimeout : opts_.timeout;
  }
  if (!exs.empty()) impl_->run(ctx, exs, maxInFlight);
  std::vector<Result<HttpResponse>> out;
  out.reserve(exs.size());
  for (auto& ex : exs) out.push_back(std::move(*ex.result));
  return out;
}

void HttpClient::closeIdle() const { impl_->pool.closeIdle(); }

}  // namespace movra
