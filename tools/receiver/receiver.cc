/*
 * Runs one HTTP server and one listening thread per address, all sharing the same options, output
 * and log. Start prepares the save folder and the log before it binds anything, so handlers find
 * both ready. Each routed request passes the token check, then its handler, then the request log;
 * reports are also printed and, if asked, saved before a reply is chosen from the options.
 * Handlers run on the servers' worker threads, so a single mutex orders printed lines and log
 * writes. Stop ends and joins the servers before the log may be closed.
 */
#include "receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "file_name.h"
#include "report_line.h"
#include "request_log.h"
#include "token.h"

namespace movra::receiver {
namespace {

using nlohmann::json;

constexpr const char* kJSON = "application/json";

// Keeps a missing header distinct from one that is present but empty.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The _r form fills a local struct, since several workers may ask for the time at once.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string localClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(), kJSON);
}

bool mkdirs(const std::string& dir) {
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so "/srv/reports" creates "/srv" and then
    // "/srv/reports". The last round has pos at npos and takes the whole path.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so the final path must be
  // confirmed as a directory.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string NewCommandID() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> hex(0, 15);
  std::string id;
  for (int i = 0; i < 32; ++i) {
    // Hyphens go before digits 8, 12, 16 and 20, which leaves 12 digits for the last group. All 32
    // digits are random, with none reserved for a UUID version.
    if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
    id.push_back("0123456789abcdef"[hex(rd)]);
  }
  return id;
}

Receiver::Receiver(Options options, std::function<void(const std::string&)> printLine)
    : options_(std::move(options)), printLine_(std::move(printLine)) {
  if (!printLine_) {
    printLine_ = [](const std::string& line) { std::cout << line << std::endl; };
  }
}

Receiver::~Receiver() {
  // The workers write to the log, so they must be joined before it is closed.
  Stop();
  if (log_ != nullptr) std::fclose(log_);
}

std::string Receiver::Start() {
  if (!options_.saveDir.empty() && !mkdirs(options_.saveDir)) {
    return fmt::format("cannot create save folder \"{}\": {}", options_.saveDir,
                       std::strerror(errno));
  }
  if (!options_.logPath.empty()) {
    // Owner-only: the log holds the request headers, tokens included.
    int fd = ::open(options_.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || (log_ = ::fdopen(fd, "a")) == nullptr) {
      if (fd >= 0) ::close(fd);
      return fmt::format("cannot open log \"{}\": {}", options_.logPath, std::strerror(errno));
    }
  }
  const bool defaults = options_.listen.empty();
  std::vector<std::string> addresses =
      defaults ? std::vector<std::string>{"127.0.0.1", "::1"} : options_.listen;
  // With port 0 the first address picks a free port and the later ones must bind that same number,
  // so port() holds for every address.
  int port = options_.port;
  for (const auto& address : addresses) {
    auto server = std::make_unique<httplib::Server>();
    route(*server);
    bool ok;
    if (port == 0) {
      port = server->bind_to_any_port(address);
      ok = port > 0;
      // Puts back 0 so that the error text shows the port that was asked for.
      if (!ok) port = 0;
    } else {
      ok = server->bind_to_port(address, port);
    }
    if (!ok) {
      // Only the default ::1 may fail, and only once another address is bound; an address the user
      // listed must work.
      if (defaults && address == "::1" && !bound_.empty()) continue;  // no IPv6 loopback here
      Stop();
      return fmt::format("cannot listen on {} port {}", address, port);
    }
    bound_.push_back(address);
    // The pointer stays valid when the vector grows, since only the unique_ptr moves, and Stop
    // joins the threads before it destroys the servers.
    httplib::Server* raw = server.get();
    servers_.push_back(std::move(server));
    // Shared with the thread, which may set it long after this loop round has ended. It also ends
    // the wait below if listening returns at once.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back([raw, ended] {
      raw->listen_after_bind();
      *ended = true;
    });
    // stop() only reaches a server that is already running; wait for it so that Stop() can
    // never miss one and leave its thread blocked.
    while (!raw->is_running() && !*ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  port_ = port;
  return "";
}

void Receiver::Stop() {
  // All servers are told to stop before any join, as each thread returns only when its server
  // does. Clearing both lists makes a second call do nothing.
  for (auto& server : servers_) server->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  servers_.clear();
}

namespace {
// Set while a route handler has already logged its request, so the server's after-the-fact
// logger only covers what no handler saw (unknown paths, oversized bodies).
thread_local bool tRequestLogged = false;
}  // namespace

void Receiver::route(httplib::Server& server) {
  server.set_payload_max_length(options_.maxBodyBytes);
  // The log line is written before the reply goes out, so whoever got the reply finds it there.
  auto logged = [this](void (Receiver::*handle)(const httplib::Request&, httplib::Response&)) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      // A refused request skips its handler but is still logged, with its 401.
      if (authorize(req, res)) (this->*handle)(req, res);
      logRequest(req, res);
      tRequestLogged = true;
    };
  };
  server.Post("/api/agents/host/report", logged(&Receiver::handleHostReport));
  server.Post("/api/agents/docker/report", logged(&Receiver::handleDockerReport));
  server.Post(R"(/api/agents/docker/commands/([^/]+)/ack)", logged(&Receiver::handleAck));
  server.Get("/api/agent/version", logged(&Receiver::handleVersion));
  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (!tRequestLogged) logRequest(req, res);
    // A worker thread serves many requests, so the mark must be cleared or the next unrouted
    // request would go unlogged.
    tRequestLogged = false;
  });
}

void Receiver::handleHostReport(const httplib::Request& req, httplib::Response& res) {
  handleReport(req, res, false);
}

void Receiver::handleDockerReport(const httplib::Request& req, httplib::Response& res) {
  handleReport(req, res, true);
}

void Receiver::handleVersion(const httplib::Request&, httplib::Response& res) {
  res.set_content(R"({"version":"dev"})", kJSON);
}

bool Receiver::authorize(const httplib::Request& req, httplib::Response& res) {
  if (Authorized(options_.token, header(req, "X-API-Token"), header(req, "Authorization"))) {
    return true;
  }
  replyError(res, 401, "invalid or missing API token");
  print(fmt::format("{} {:<14} {} {} from {}", localClock(), "rejected 401", req.method, req.path,
                    req.remote_addr));
  return false;
}

void Receiver::handleReport(const httplib::Request& req, httplib::Response& res, bool docker) {
  const ReportKind kind = docker ? ReportKind::kDocker : ReportKind::kHost;
  // With exceptions turned off, bad input gives a discarded value. Valid JSON that is not an
  // object, such as [], is refused as well.
  json report = json::parse(req.body, nullptr, false);
  if (report.is_discarded() || !report.is_object()) {
    replyError(res, 400, "malformed JSON: expected one JSON object");
    print(fmt::format("{} {:<14} {} ({} bytes)", localClock(), "rejected 400", req.path,
                      req.body.size()));
    return;
  }
  print(localClock() + " " + FormatReportLine(kind, report));
  if (!options_.saveDir.empty()) {
    // Saves the bytes as received, not a rewritten form of the parsed JSON.
    saveReport(docker ? "docker" : "host", ReportHostname(kind, report), req.body);
  }

  // From here the first match decides the reply: removed host, then fixed status or body, then the
  // stop command, then plain success. With --status 503 and --command stop, the answer is 503 and
  // no command is sent. The report has been printed and saved in each case.
  if (docker && options_.replyRemoved) {
    res.status = 400;
    res.set_content(R"({"error":"host was removed","code":"invalid_report"})", kJSON);
    return;
  }
  if (options_.status || options_.replyBody) {
    res.status = options_.status.value_or(200);
    if (options_.replyBody) res.set_content(*options_.replyBody, kJSON);
    return;
  }
  if (docker && options_.command == "stop") {
    // The nested braces make "commands" a list holding one object with "id" and "type". Every such
    // reply carries a new ID.
    json reply = {{"success", true},
                  {"commands", json::array({{{"id", NewCommandID()}, {"type", "stop"}}})}};
    res.set_content(reply.dump(), kJSON);
    return;
  }
  res.set_content(R"({"success":true})", kJSON);
}

void Receiver::handleAck(const httplib::Request& req, httplib::Response& res) {
  json ack = json::parse(req.body, nullptr, false);
  if (ack.is_discarded() || !ack.is_object()) {
    replyError(res, 400, "malformed JSON: expected one JSON object");
    print(fmt::format("{} {:<14} {} ({} bytes)", localClock(), "rejected 400", req.path,
                      req.body.size()));
    return;
  }
  // The command ID comes from the path, as the route's single capture group, not from the body.
  print(localClock() + " " + FormatAckLine(req.matches[1].str(), ack));
  res.status = options_.ackStatus;
  res.set_content(R"({"success":true})", kJSON);
}

void Receiver::saveReport(const std::string& kind, const std::string& host,
                          const std::string& body) {
  // Written beside its final name and renamed, so a reader never sees half a report.
  const std::string name = ReportFileName(kind, host);
  const std::string path = options_.saveDir + "/" + name;
  // The thread's hash keeps two workers saving the same host out of each other's temporary file.
  // It lies in the same folder because rename replaces a file in one step only within a file
  // system.
  const std::string tmp = fmt::format("{}/.{}.{}.tmp", options_.saveDir, name,
                                      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::size_t done = 0;
  // One write may take only part of the body: if 6 of 10 bytes go out, the next round sends the
  // other 4. An interrupted call is repeated, and a result of 0 counts as failure so the loop
  // cannot spin.
  while (ok && done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so this is checked before the rename
  // replaces the last good report.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    // A failed save is only reported here; the sender still gets its normal reply.
    std::lock_guard lock(outMu_);
    std::cerr << "movra-receiver: cannot save " << path << ": " << std::strerror(errno)
              << std::endl;
  }
}

void Receiver::logRequest(const httplib::Request& req, const httplib::Response& res) {
  if (log_ == nullptr) return;
  LoggedRequest entry;
  entry.time = utcNow();
  entry.remote = req.remote_addr + ":" + std::to_string(req.remote_port);
  entry.method = req.method;
  entry.target = req.target;
  entry.path = req.path;
  entry.status = res.status < 0 ? 200 : res.status;  // unset means the server's default, 200
  entry.body = req.body;
  for (const auto& [name, value] : req.headers) {
    // The server library adds the peer's and its own address as pseudo-headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    entry.headers.emplace_back(name, value);
  }
  // The line is built before the lock is taken, so other workers wait only for the write itself.
  std::string line = RequestLogLine(entry) + "\n";
  std::lock_guard lock(outMu_);
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fflush(log_);
}

void Receiver::print(const std::string& line) {
  // The sink runs under the lock that also guards the log, so a slow one holds up the other
  // workers.
  std::lock_guard lock(outMu_);
  printLine_(line);
}

}  // namespace movra::receiver
