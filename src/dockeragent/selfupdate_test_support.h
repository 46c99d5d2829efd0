// Test support for self-update: an in-process HTTPS server with a certificate made at test time,
// and an HTTP client that trusts it. Updates refuse plain http, so their downloads are tested
// over real TLS.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "testing/accept_loop.h"
#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent::testsupport {

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl command.
class TestCertificate {
 public:
  TestCertificate() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj /CN=localhost"
        " -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout '" +
        keyPath() + "' -out '" + certPath() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate");
  }
  std::string certPath() const { return dir_.path() + "/cert.pem"; }
  std::string keyPath() const { return dir_.path() + "/key.pem"; }

 private:
  testing::TempDir dir_;
};

// One HTTPS server on 127.0.0.1 answering every GET and POST with handler's reply and recording
// what it received. Connections are closed after each reply so that stopping never waits for idle
// ones.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert)
      : server_(cert.certPath().c_str(), cert.keyPath().c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("TLS server could not load its certificate");
    server_.set_keep_alive_max_count(1);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      testing::RecordedRequest r;
      r.method = req.method;
      r.body = req.body;
      r.path = req.path;
      r.target = req.target;
      for (const auto& [k, v] : req.headers) r.headers.push_back({k, v});
      for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
      size_t q = req.target.find('?');
      if (q != std::string::npos) r.query = req.target.substr(q + 1);
      testing::FakeHandler handler;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
        handler = handler_;
      }
      testing::FakeReply reply = handler ? handler(r) : testing::FakeReply::code(200);
      res.status = reply.status;
      std::string type = "application/octet-stream";
      for (const HttpHeader& h : reply.headers) {
        if (h.name == "Content-Type") {
          type = h.value;
        } else {
          res.set_header(h.name.c_str(), h.value);
        }
      }
      if (!reply.body.empty()) res.set_content(reply.body, type.c_str());
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);  // reports
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("TLS server could not bind");
    thread_ = testing::startAcceptLoop(server_, "TLS server");
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void handle(testing::FakeHandler handler) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(handler);
  }
  std::vector<testing::RecordedRequest> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  testing::FakeHandler handler_;
  std::vector<testing::RecordedRequest> requests_;
};

// A client like the agent's, trusting the test certificate.
inline std::shared_ptr<HttpClient> trustingClient(const TestCertificate& cert) {
  HttpClientOptions o;
  o.caFile = cert.certPath();
  return std::make_shared<HttpClient>(o);
}

}  // namespace movra::dockeragent::testsupport
