// movra-receiver's HTTP server: accepts host reports, container-host reports and command
// acknowledgements, checks their token, prints a line per request, and optionally keeps the last
// report of each host and a log of every request. A request's printed line, saved report and
// log line are all written before its reply is sent.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace movra::receiver {

class Receiver {
 public:
  // `printLine` receives each human line (no newline); by default it goes to standard output,
  // flushed. It is called from the server's worker threads, one call at a time.
  explicit Receiver(Options options, std::function<void(const std::string&)> printLine = {});
  ~Receiver();  // stops and joins
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds every address and starts serving; returns an error text, or empty on success. With
  // the default addresses, ::1 is skipped when the host has no IPv6 loopback.
  std::string Start();
  int port() const { return port_; }
  const std::vector<std::string>& addresses() const { return bound_; }
  // Stops accepting and joins the server threads. Safe to call more than once.
  void Stop();

 private:
  void route(httplib::Server& server);
  bool authorize(const httplib::Request& req, httplib::Response& res);
  void handleHostReport(const httplib::Request& req, httplib::Response& res);
  void handleDockerReport(const httplib::Request& req, httplib::Response& res);
  void handleReport(const httplib::Request& req, httplib::Response& res, bool docker);
  void handleVersion(const httplib::Request& req, httplib::Response& res);
  void handleAck(const httplib::Request& req, httplib::Response& res);
  void saveReport(const std::string& kind, const std::string& host, const std::string& body);
  void logRequest(const httplib::Request& req, const httplib::Response& res);
  void print(const std::string& line);

  Options options_;
  std::function<void(const std::string&)> printLine_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::vector<std::string> bound_;
  int port_ = 0;
  std::mutex outMu_;  // guards the print sink and the log file
  std::FILE* log_ = nullptr;
};

// A random identifier in the 8-4-4-4-12 hexadecimal layout.
std::string NewCommandID();

}  // namespace movra::receiver
