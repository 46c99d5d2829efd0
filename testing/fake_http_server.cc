#include "testing/fake_http_server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/accept_loop.h"

namespace movra::testing {
namespace {

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The inode of the connection the current handler thread serves (0 outside handlers).
thread_local ino_t currentConnection = 0;

// Which sockets are ours is read from the kernel's socket tables and /proc/self/fd links, so
// that no descriptor of another thread is ever touched (that would be a race on the
// descriptor, and noise under ThreadSanitizer).
struct SocketEntry {
  ino_t inode = 0;
  bool listening = false;
};

// Server-side sockets (listening and accepted) bound to 127.0.0.1:port or to path. Sockets still
// waiting in the accept queue have inode 0 and are left out.
std::vector<SocketEntry> boundSockets(int port, const std::string& path) {
  std::vector<SocketEntry> out;
  std::ifstream in(path.empty() ? "/proc/net/tcp" : "/proc/net/unix");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    SocketEntry e;
    if (path.empty()) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10) continue;
      size_t colon = f[1].find(':');
      if (colon == std::string::npos) continue;
      if (std::strtol(f[1].c_str() + colon + 1, nullptr, 16) != port) continue;
      if (f[1].substr(0, colon) != "0100007F") continue;
      e.listening = f[3] == "0A";
      e.inode = static_cast<ino_t>(std::strtoull(f[9].c_str(), nullptr, 10));
    } else {
      // Num RefCount Protocol Flags Type St Inode Path
      if (f.size() < 8 || f[7] != path) continue;
      e.listening = (std::strtoul(f[3].c_str(), nullptr, 16) & 0x10000) != 0;
      e.inode = static_cast<ino_t>(std::strtoull(f[6].c_str(), nullptr, 10));
    }
    if (e.inode != 0) out.push_back(e);
  }
  return out;
}

// Our descriptor for a socket inode, or -1.
int fdOfInode(ino_t inode) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    char target[64];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(dir);
  return found;
}

// One thread per connection. It also learns which socket each connection is, so that a handler
// can close its connection or write raw bytes to it: httplib does not expose the socket.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  ConnectionQueue(int port, std::string path) : port_(port), path_(std::move(path)) {}

  void enqueue(std::function<void()> fn) override {
    // Called on the listening thread right after accept(): the newest accepted socket not seen
    // before is this connection's.
    ino_t ino = 0;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : boundSockets(port_, path_)) {
      if (!e.listening && seen_.count(e.inode) == 0) ino = std::max(ino, e.inode);
    }
    if (ino != 0) seen_.insert(ino);
    threads_.emplace_back([fn = std::move(fn), ino] {
      currentConnection = ino;
      fn();
      currentConnection = 0;
    });
  }

  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  int port_;
  std::string path_;
  std::mutex mu_;
  std::set<ino_t> seen_;
  std::list<std::thread> threads_;
};

struct Route {
  std::string method;
  std::string pattern;
  std::regex re;
  FakeHandler handler;
};

}  // namespace

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::string socketPath;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  FakeHandler fallback;
  std::vector<RecordedRequest> recorded;
  size_t inFlight = 0;
  size_t peak = 0;
  bool stopping = false;

  void start() {
    // A peer that goes away mid-reply must not kill the test binary.
    signal(SIGPIPE, SIG_IGN);
    server.new_task_queue = [this] { return new ConnectionQueue(port, socketPath); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    // Catch-all routes (not the pre-routing hook, which runs before the body is read); our own
    // routing table decides.
    auto all = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server.Get(".*", all);
    server.Post(".*", all);
    server.Put(".*", all);
    server.Patch(".*", all);
    server.Delete(".*", all);
    server.Options(".*", all);
    if (socketPath.empty()) {
      port = server.bind_to_any_port("127.0.0.1");
      if (port <= 0) throw std::runtime_error("fake http server: cannot bind 127.0.0.1");
    } else {
      ::unlink(socketPath.c_str());
      server.set_address_family(AF_UNIX);
      if (!server.bind_to_port(socketPath, 80)) {
        throw std::runtime_error("fake http server: cannot bind " + socketPath);
      }
    }
    // httplib listens with a backlog of 5: a burst of parallel connections would overflow it
    // and wait a second for the SYN to be sent again.
    for (const auto& e : boundSockets(port, socketPath)) {
      int fd = e.listening ? fdOfInode(e.inode) : -1;
      if (fd >= 0) ::listen(fd, SOMAXCONN);
    }
    listener = startAcceptLoop(
        server, "fake http server on " + (socketPath.empty() ? "127.0.0.1" : socketPath));
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    cv.notify_all();
    server.stop();
    if (listener.joinable()) listener.join();
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
  }

  static RecordedRequest record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) r.headers.push_back({name, value});
    for (const auto& [name, value] : req.params) r.params.emplace_back(name, value);
    r.body = req.body;
    return r;
  }

  FakeHandler handlerFor(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& route : routes) {
      if ((route.method == "*" || route.method == r.method) && std::regex_match(r.path, route.re)) {
        return route.handler;
      }
    }
    return fallback;
  }

  // Shuts down (after writing raw bytes to) the connection this handler thread serves.
  static void breakConnection(const std::optional<std::string>& raw) {
    ino_t ino = currentConnection;
    if (ino == 0) return;
    // The connection is open (its thread is running this handler), so its descriptor is
    // stable while we use it.
    int fd = fdOfInode(ino);
    if (fd < 0) return;
    if (raw) {
      const char* p = raw->data();
      size_t left = raw->size();
      while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = record(req);
    {
      std::lock_guard<std::mutex> lock(mu);
      recorded.push_back(r);
      ++inFlight;
      peak = std::max(peak, inFlight);
    }
    cv.notify_all();
    FakeHandler h = handlerFor(r);
    FakeReply reply = h ? h(r) : FakeReply{};
    {
      std::unique_lock<std::mutex> lock(mu);
      if (reply.delay.count() > 0) {
        cv.wait_for(lock, reply.delay, [&] { return stopping; });
      }
      --inFlight;
    }
    if (reply.closeConnection || reply.raw) {
      breakConnection(reply.raw);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    std::string contentType;
    for (const auto& h : reply.headers) {
      if (sameFold(h.name, "Content-Type")) {
        contentType = h.value;
      } else {
        res.headers.emplace(h.name, h.value);
      }
    }
    if (!reply.body.empty() || !contentType.empty()) {
      res.set_content(reply.body, contentType.empty() ? "text/plain" : contentType);
    }
  }
};

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameFold(h.name, name)) return h.value;
  }
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return sameFold(h.name, name); });
}

std::string RecordedRequest::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return "";
}

FakeReply FakeReply::code(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FakeHttpServer::FakeHttpServer(std::string unixSocketPath) : impl_(std::make_unique<Impl>()) {
  impl_->socketPath = std::move(unixSocketPath);
  impl_->start();
}

FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

std::string FakeHttpServer::url() const {
  if (!impl_->socketPath.empty()) return "http://localhost";
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeHttpServer::port() const { return impl_->port; }

const std::string& FakeHttpServer::socketPath() const { return impl_->socketPath; }

void FakeHttpServer::route(std::string method, std::string pathPattern, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.pattern == pathPattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  std::regex re(pathPattern, std::regex::ECMAScript);
  impl_->routes.push_back(
      {std::move(method), std::move(pathPattern), std::move(re), std::move(handler)});
}

void FakeHttpServer::setDefault(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeHttpServer::setDefaultReply(FakeReply reply) {
  setDefault([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

size_t FakeHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded.size();
}

bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void FakeHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recorded.clear();
}

size_t FakeHttpServer::maxConcurrentRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->peak;
}

}  // namespace movra::testing
