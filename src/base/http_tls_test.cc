// HttpClient over TLS with a private CA: a CA and a server certificate signed by it are made
// with the openssl command for each run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "testing/temp_dir.h"

namespace movra {
namespace {

using ::testing::HasSubstr;

// ca.pem signs server.pem, whose only name is the address 127.0.0.1.
class PrivateCa {
 public:
  PrivateCa() {
    const std::string d = "'" + dir_.path() + "'/";
    const std::string cmd =
        "cd " + d + " && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=movra-test-ca -keyout ca.key -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&"
        " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=127.0.0.1 -keyout server.key -out server.csr &&"
        " printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf &&"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem) >/dev/null 2>&1";
    ok_ = std::system(("(" + cmd).c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  std::string write(const char* name, const char* text) const {
    return dir_.write(name, text, 0644);
  }

 private:
  testing::TempDir dir_;
  bool ok_ = false;
};

TEST(HttpTls, PrivateCaIsTrustedBesideTheSystemStoreAndNamesAreStillChecked) {
  PrivateCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test CA";
  httplib::SSLServer server(ca.path("server.pem").c_str(), ca.path("server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Post("/report", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Bound and listening already: a connection waits in the backlog until the loop accepts it.
  std::thread serving([&] { server.listen_after_bind(); });

  HttpRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/report";
  req.body = "{}";

  auto systemOnly = HttpClient().send(Context::background(), req);
  ASSERT_FALSE(systemOnly.ok()) << "the private CA is not in the system store";
  EXPECT_THAT(systemOnly.error().text(), HasSubstr("certificate"));

  HttpClientOptions opts;
  opts.extraCaFile = ca.path("ca.pem");
  HttpClient withCa(opts);
  auto trusted = withCa.send(Context::background(), req);
  ASSERT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_EQ(trusted->statusCode, 204);

  // The certificate names 127.0.0.1 only: trusting its CA does not switch off the name check.
  HttpRequest byName = req;
  byName.url = "https://localhost:" + std::to_string(port) + "/report";
  auto wrongName = withCa.send(Context::background(), byName);
  EXPECT_FALSE(wrongName.ok());

  server.stop();
  serving.join();
}

TEST(CheckCaFile, ReadablePemWithACertificate) {
  PrivateCa ca;
  ASSERT_TRUE(ca.ok());
  EXPECT_TRUE(checkCaFile(ca.path("ca.pem")).ok());
  EXPECT_EQ(checkCaFile(ca.path("missing.pem")).text(),
            "ca file \"" + ca.path("missing.pem") + "\": No such file or directory");
  std::string notPem = ca.write("not.pem", "hello\n");
  EXPECT_EQ(checkCaFile(notPem).text(), "ca file \"" + notPem + "\": no PEM certificate in it");
  const std::string fifo = ca.path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(checkCaFile(fifo).text(), "ca file \"" + fifo + "\": not a regular file");
}

}  // namespace
}  // namespace movra
