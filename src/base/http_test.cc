/*
 * Runs HttpClient against fake servers inside the test process and checks both sides of an
 * exchange: the response or error the client returns, and the requests the server recorded. Routes
 * are set up first, then requests go out through one client per test or per set of options, so
 * later requests also exercise reused handles. Handlers run on the server's threads, so whatever
 * they capture must outlive the server and be locked when shared. Time limits are tested with
 * replies delayed well past the limit, so a slow machine does not change the outcome.
 */
#include "base/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"

namespace movra {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The caller supplies the whole response, blank line included, which lets a test choose an exact
// status line, an interim response or a wrong length.
FakeReply rawReply(std::string bytes) {
  FakeReply r;
  r.raw = std::move(bytes);
  return r;
}

// The location goes out as given, so callers can try absolute URLs, absolute paths and relative
// references.
FakeReply redirectTo(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Sets only the URL; the method keeps its default, which the "GET" routes here answer.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, StatusTextHeadersAndBody) {
  FakeHttpServer server;
  server.route("GET", "/ok", [](const RecordedRequest&) {
    FakeReply r = FakeReply::text(200, "hello");
    r.headers.push_back({"X-Thing", "one"});
    return r;
  });
  server.route("GET", "/custom", [](const RecordedRequest&) {
    return rawReply("HTTP/1.1 299 Quite Fine\r\nContent-Length: 2\r\n\r\nok");
  });
  server.route("GET", "/bare500", [](const RecordedRequest&) {
    return rawReply("HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n");
  });
  server.route("GET", "/bare599", [](const RecordedRequest&) {
    return rawReply("HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n");
  });
  server.route("GET", "/long-reason", [](const RecordedRequest&) {
    return rawReply("HTTP/1.1 500 " + std::string(5000, 'x') + "\r\nContent-Length: 0\r\n\r\n");
  });
  // Two heads in one reply: the 100 is interim, so its status and its X-Early field must both give
  // way to those of the 404.
  server.route("GET", "/interim", [](const RecordedRequest&) {
    return rawReply(
        "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nX-Late: 2\r\nContent-Length: 0\r\n\r\n");
  });
  HttpClient client;
  // The bare codes show the fallback order: 500 has a standard phrase to fill in, 599 has none and
  // stays a number alone.
  struct Case {
    std::string path;
    int code;
    std::string status;
  } cases[] = {
      {"/ok", 200, "200 OK"},
      {"/custom", 299, "299 Quite Fine"},
      {"/bare500", 500, "500 Internal Server Error"},
      {"/bare599", 599, "599"},
      {"/interim", 404, "404 Not Found"},
      {"/long-reason", 500, "500 " + std::string(2048, 'x') + "... [2952 more bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.send(Context::background(), get(server.url() + c.path));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->statusCode, c.code);
    EXPECT_EQ(r->status, c.status);
  }
  auto ok = client.send(Context::background(), get(server.url() + "/ok"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->header("x-thing"), "one");
  EXPECT_EQ(ok->header("Content-Type"), "text/plain");
  auto interim = client.send(Context::background(), get(server.url() + "/interim"));
  ASSERT_TRUE(interim.ok());
  EXPECT_FALSE(interim->hasHeader("X-Early")) << "headers come from the final response only";
  EXPECT_EQ(interim->header("X-Late"), "2");
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  FakeHttpServer server;
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/api/report?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Token", "tok"}};
  req.body = std::string(5000, 'a');  // large enough for libcurl to think of 100-continue
  ASSERT_TRUE(client.send(Context::background(), req).ok());

  // Carries no headers of its own, so any content type the server sees was added on the way.
  HttpRequest bare;
  bare.method = "PUT";
  bare.url = server.url() + "/bare";
  bare.body = "x=1";
  ASSERT_TRUE(client.send(Context::background(), bare).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/report");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("X-API-Token"), "tok");
  EXPECT_EQ(reqs[0].body, req.body);
  // With an Expect header libcurl would hold the body back until the server answered or a wait ran
  // out.
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "x=1");
  // libcurl labels a body set through its POST options as form data unless told not to.
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type")) << "no made-up form content type";
}

// The target sent is the URL as libcurl normalises it, each request's own: one after another on
// the same handles, so that a URL read against the one before would show (a URL without a
// scheme would then be taken as a path).
TEST(HttpClient, RequestTargetIsTheUrlNormalised) {
  FakeHttpServer server;
  HttpClient client;
  const std::string base = server.url();
  // Dot segments are resolved, an empty path becomes "/", and the fragment stays behind. Escapes
  // and double slashes pass through unchanged.
  struct Case {
    std::string url, target;
  } cases[] = {
      {base + "/a/../b/./c?x=1", "/b/c?x=1"},
      {base, "/"},
      {base + "?q", "/?q"},
      {base + "/p%20q#frag", "/p%20q"},
      {base.substr(std::string("http://").size()) + "/no/scheme", "/no/scheme"},
      {base + "//two//slashes", "//two//slashes"},
  };
  // Sent strictly in turn, so the recorded request i belongs to case i.
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(Context::background(), get(c.url)).ok()) << c.url;
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].target, cases[i].target) << cases[i].url;
}

TEST(HttpClient, BodyCapAndStreaming) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest& r) {
    // Ten bytes meet the client's cap exactly and a hundred exceed it, which tests both sides of
    // the limit.
    return FakeReply::text(200, std::string(r.path == "/ten" ? 10 : 100, 'z'));
  });
  HttpClientOptions opts;
  opts.maxBodyBytes = 10;
  HttpClient client(opts);

  // The cap is inclusive: a body of exactly 10 bytes is accepted.
  auto exact = client.send(Context::background(), get(server.url() + "/ten"));
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), 10u);

  auto over = client.send(Context::background(), get(server.url() + "/big"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "response body exceeds 10 bytes");
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);

  std::string streamed;
  // The same client, still capped at 10, streams all 100 bytes: its own cap covers only bodies it
  // collects in memory.
  auto s = client.sendStreaming(Context::background(), get(server.url() + "/big"),
                                [&](std::string_view chunk) {
                                  streamed.append(chunk);
                                  return Error();
                                });
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->statusCode, 200);
  EXPECT_TRUE(s->body.empty());
  EXPECT_EQ(streamed, std::string(100, 'z')) << "no cap when streaming";

  // A request's own cap holds for both ways of taking the body.
  HttpRequest capped = get(server.url() + "/big");
  capped.maxBodyBytes = 50;
  // Still holds the 100 bytes of the previous transfer, which would break the bound checked below.
  streamed.clear();
  auto cut = client.sendStreaming(Context::background(), capped, [&](std::string_view chunk) {
    streamed.append(chunk);
    return Error();
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "response body exceeds 50 bytes");
  EXPECT_EQ(cut.error().kind(), ErrorKind::kTooLarge);
  // Chunks handed over before the cap was hit stay with the callback, so a caller may be left with
  // a partial body. How much depends on the chunk sizes, hence a bound and not an exact count.
  EXPECT_LE(streamed.size(), 50u);
  // Above the client's 10 and equal to the body's size, so this passes only if the request's value
  // is used in place of the client's.
  capped.maxBodyBytes = 100;
  auto roomy = client.send(Context::background(), capped);
  ASSERT_TRUE(roomy.ok()) << roomy.error().text();
  EXPECT_EQ(roomy->body.size(), 100u) << "the request's cap replaces the client's";

  // An error from the callback ends the transfer and must stay recognisable through isError, so
  // that callers can tell their own failure from a network one.
  Error disk = Error::New("disk full");
  auto failed = client.sendStreaming(Context::background(), get(server.url() + "/big"),
                                     [&](std::string_view) { return disk; });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(isError(failed.error(), disk)) << failed.error().text();
}

TEST(HttpClient, TimeLimitsWrapDeadlineExceeded) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest&) {
    FakeReply r = FakeReply::text(200, "late");
    // Ten times the 200ms limits below, so the limit is reached long before the reply.
    r.delay = 2s;
    return r;
  });
  std::string url = server.url() + "/slow";

  HttpClientOptions opts;
  // First the limit comes from the client's options, then from the context. Both must give
  // DeadlineExceeded, so callers need not know which one ran out.
  opts.timeout = 200ms;
  HttpClient limited(opts);
  auto r = limited.send(Context::background(), get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), DeadlineExceeded())) << r.error().text();
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": context deadline exceeded");

  HttpClient unlimited;
  auto ctx = Context::background().withTimeout(200ms);
  CancelOnExit release(ctx);
  auto c = unlimited.send(ctx, get(url));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(isError(c.error(), DeadlineExceeded())) << c.error().text();
}

TEST(HttpClient, CancellationWrapsCanceled) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest&) {
    FakeReply r;
    r.delay = 30s;  // cut short when the server stops
    return r;
  });
  HttpClient client;
  std::string url = server.url() + "/hang";

  auto ctx = Context::background().withCancel();
  // Waits until the server has the request, so the cancel hits an exchange in flight rather than
  // one not yet started.
  std::thread canceller([&] {
    server.waitForRequests(1, 10s);
    ctx.cancel();
  });
  HttpRequest req = get(url);
  // A method other than GET shows that the error text takes its first word from the request.
  req.method = "POST";
  auto r = client.send(ctx, req);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), Canceled())) << r.error().text();
  EXPECT_EQ(r.error().text(), "Post \"" + url + "\": context canceled");

  // Already cancelled: nothing is sent, every request of a batch fails the same way.
  server.clearRequests();
  // Uses the context cancelled above. The batch still returns one result per request, and the
  // recorded requests were just cleared, so the count below covers this call alone.
  auto many = client.sendMany(ctx, {get(url), get(url)}, 2);
  ASSERT_EQ(many.size(), 2u);
  for (const auto& m : many) {
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(isError(m.error(), Canceled()));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, TransportFailures) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest&) {
    FakeReply r;
    r.closeConnection = true;
    return r;
  });
  HttpClient client;
  auto dropped = client.send(Context::background(), get(server.url() + "/x"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_THAT(dropped.error().text(), StartsWith("Get \"" + server.url() + "/x\": "));
  // A lost connection must not pass for a cancellation or a time limit, which callers can test for
  // separately.
  EXPECT_FALSE(isContextError(dropped.error()));
  // The reason, as an error of its own, is the text after the request.
  EXPECT_EQ("Get \"" + server.url() + "/x\": " + dropped.error().cause().text(),
            dropped.error().text());

  const std::string withUser = "http://user:secret@" + server.url().substr(7) + "/x";
  auto credentials = client.send(Context::background(), get(withUser));
  ASSERT_FALSE(credentials.ok());
  EXPECT_THAT(credentials.error().text(),
              StartsWith("Get \"http://[REDACTED]@" + server.url().substr(7) + "/x\": "));

  // A scheme the client does not handle is reported with the same request prefix as a failure on
  // the wire.
  auto bad = client.send(Context::background(), get("ftp://example.invalid/file"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text(), StartsWith("Get \"ftp://example.invalid/file\": "));
}

// Each block below sends one request and then reads the server's record to see what the follow-up
// carried. The two servers differ in host:port, which decides whether the sensitive headers go
// along.
TEST(HttpClient, RedirectsFollowOurRules) {
  FakeHttpServer origin;
  FakeHttpServer other;
  origin.route("*", "/same", [](const RecordedRequest&) { return redirectTo(302, "/final"); });
  origin.route("*", "/away",
               [&](const RecordedRequest&) { return redirectTo(302, other.url() + "/final"); });
  // Relative on purpose: "final" resolved against "/see-other" gives "/final".
  origin.route("*", "/see-other", [](const RecordedRequest&) { return redirectTo(303, "final"); });
  origin.route("*", "/temporary", [](const RecordedRequest&) { return redirectTo(307, "/final"); });
  // Announces far more body than it sends before closing: the body is never read, so the hop
  // ends at the headers instead of failing (or waiting) on it.
  origin.route("*", "/big-body", [](const RecordedRequest&) {
    return rawReply(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /final\r\n"
        "Content-Length: 10000000\r\n\r\n" +
        std::string(20000, 'b'));
  });
  origin.route("*", "/loop", [](const RecordedRequest&) { return redirectTo(302, "/loop"); });
  origin.route("*", "/no-location", [](const RecordedRequest&) { return FakeReply::code(302); });
  origin.route("*", "/final", [](const RecordedRequest&) { return FakeReply::text(200, "done"); });
  other.route("*", "/final", [](const RecordedRequest&) { return FakeReply::text(200, "there"); });

  HttpClient client;
  // Every request carries both sensitive headers, two ordinary ones and a body, GET included, so
  // each block can check what is kept and what is dropped.
  auto send = [&](std::string method, std::string path) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = origin.url() + path;
    req.headers = {{"X-API-Token", "secret"},
                   {"Authorization", "Bearer secret"},
                   {"Content-Type", "application/json"},
                   {"User-Agent", "movra-test"}};
    req.body = "{}";
    return client.send(Context::background(), req);
  };

  {
    auto r = send("GET", "/same");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->body, "done");
    // The newest record is the follow-up; it stays on the same host:port, so both secrets are
    // kept.
    auto last = origin.requests().back();
    EXPECT_EQ(last.path, "/final");
    EXPECT_EQ(last.header("X-API-Token"), "secret");
    EXPECT_EQ(last.header("Authorization"), "Bearer secret");
  }
  {
    auto r = send("GET", "/away");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "there");
    // Exactly one request reached the second server, so index 0 is the redirected one.
    ASSERT_EQ(other.requests().size(), 1u);
    auto there = other.requests()[0];
    EXPECT_FALSE(there.hasHeader("X-API-Token"));
    EXPECT_FALSE(there.hasHeader("Authorization"));
    EXPECT_EQ(there.header("User-Agent"), "movra-test") << "other headers still go";
  }
  {
    // Cleared so that index 0 is the original request and index 1 the follow-up.
    origin.clearRequests();
    auto r = send("POST", "/see-other");
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A 303 asks for the result by GET, so the body goes, and with it the Content-Type that
    // described it.
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
  }
  {
    origin.clearRequests();
    auto r = send("POST", "/temporary");
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A 307 repeats the request unchanged, so method and body must both survive the hop.
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "{}");
  }
  {
    auto r = send("POST", "/big-body");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "done");
  }
  {
    origin.clearRequests();
    auto r = send("GET", "/loop");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr("stopped after 10 redirects"));
    // The first request plus ten followed redirects make 11; the next redirect is refused without
    // being sent.
    EXPECT_EQ(origin.requestCount(), 11u);
  }
  {
    auto r = send("GET", "/no-location");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, "302 Found") << "nothing to follow: the 302 is the answer";
  }
  {
    // With following turned off the 302 is a normal result, its Location left for the caller to
    // read.
    HttpClientOptions opts;
    opts.followRedirects = false;
    HttpClient noFollow(opts);
    auto r = noFollow.send(Context::background(), get(origin.url() + "/same"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->statusCode, 302);
    EXPECT_EQ(r->header("Location"), "/final");
  }
}

TEST(HttpClient, UnixSocket) {
  testing::TempDir dir;
  // The directory is declared first, so it is removed only after the server using the socket
  // inside it is gone.
  FakeHttpServer engine(dir.path() + "/engine.sock");
  engine.route("GET", "/_ping", [](const RecordedRequest&) { return FakeReply::text(200, "OK"); });
  HttpClientOptions opts;
  opts.unixSocketPath = engine.socketPath();
  HttpClient client(opts);
  // The connection goes to the socket path; the host in the URL does not choose where to connect.
  auto r = client.send(Context::background(), get("http://localhost/_ping"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "OK");
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].path, "/_ping");

  // No Content-Length, and HTTP/1.0 besides: the body runs until the server closes the connection,
  // which must count as a normal end.
  engine.route("GET", "/raw", [](const RecordedRequest&) {
    return rawReply("HTTP/1.0 201 Made\r\n\r\nraw body");
  });
  auto raw = client.send(Context::background(), get("http://localhost/raw"));
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  EXPECT_EQ(raw->status, "201 Made");
  EXPECT_EQ(raw->body, "raw body");
}

TEST(HttpClient, SendManyKeepsOrderAndBoundsConcurrency) {
  // The first three requests wait until three are in flight at once, so a client that runs
  // fewer at a time fails here (after the wait gives up) instead of passing by luck.
  std::mutex mu;
  std::condition_variable cv;
  size_t inFlight = 0;
  size_t peak = 0;
  // Declared after what its handlers use, so its threads are joined before those go away.
  FakeHttpServer server;
  server.route("GET", "/n/(\\d+)", [&](const RecordedRequest& r) {
    std::unique_lock<std::mutex> lock(mu);
    peak = std::max(peak, ++inFlight);
    cv.notify_all();
    // Waits on peak, not inFlight: peak never falls, so once three have met, later requests pass
    // straight through, including those of the second batch.
    cv.wait_for(lock, 10s, [&] { return peak >= 3; });
    --inFlight;
    // Drops "/n/", so "/n/4" answers "4" and each body names its request.
    return FakeReply::text(200, r.path.substr(3));
  });
  server.route("GET", "/slow", [](const RecordedRequest&) {
    FakeReply r = FakeReply::text(200, "slow");
    r.delay = 5s;
    return r;
  });
  HttpClient client;
  std::vector<HttpRequest> reqs;
  for (int i = 0; i < 9; ++i) reqs.push_back(get(server.url() + "/n/" + std::to_string(i)));
  auto results = client.sendMany(Context::background(), reqs, 3);
  ASSERT_EQ(results.size(), reqs.size());
  // Requests may finish in any order, but result i must answer request i.
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().text();
    EXPECT_EQ(results[i]->body, std::to_string(i));
  }
  // Exactly 3: the handlers' wait shows that three ran together, and this shows that a fourth
  // never joined them.
  EXPECT_EQ(server.maxConcurrentRequests(), 3u);

  // Each request has its own limit; the others are unaffected by the slow one.
  auto mixed = client.sendMany(
      Context::background(),
      {get(server.url() + "/n/1"), get(server.url() + "/slow"), get(server.url() + "/n/2")}, 3, 2s);
  // The slow reply takes 5s against a limit of 2s, so only the middle result fails.
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_TRUE(mixed[0].ok());
  ASSERT_FALSE(mixed[1].ok());
  EXPECT_TRUE(isError(mixed[1].error(), DeadlineExceeded())) << mixed[1].error().text();
  EXPECT_TRUE(mixed[2].ok());
}

// Eight threads share one client without any locking of their own, as callers may.
TEST(HttpClient, OneClientManyThreads) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest& r) { return FakeReply::text(200, r.path); });
  HttpClient client;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send(Context::background(), get(server.url() + path));
        // The server echoes the path, so a response handed to the wrong thread shows up as a
        // mismatch. The counter is atomic because all the threads add to it.
        if (!r.ok() || r->body != path) ++failures;
        // Called partway through by every thread, while others may be mid-exchange: closing idle
        // handles must not disturb those in use.
        if (i == 10) client.closeIdle();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 25 requests; a higher count would mean that something was sent twice.
  EXPECT_EQ(server.requestCount(), 200u);
}

}  // namespace
}  // namespace movra
