// A real restart: the helper program replaces its own executable through self-update and the
// new image runs in the same process with the same arguments and environment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/subprocess.h"
#include "dockeragent/selfupdate_test_support.h"
#include "testing/files.h"

namespace movra {
namespace {

using testing::readFile;

// Expects the helper beside the agent binary. If the path has no slash, rfind gives npos, npos + 1
// wraps to 0, and the bare helper name is returned.
std::string helperBinary() {
  std::string agent = MOVRA_AGENT_BIN;
  return agent.substr(0, agent.rfind('/') + 1) + "movra-selfupdate-helper";
}

TEST(SelfUpdateRestart, NewImageRunsInTheSameProcess) {
  std::string original = readFile(helperBinary());
  ASSERT_FALSE(original.empty()) << helperBinary();
  // The helper reads the end of its own file to tell which image it is, so this text must match
  // its kNewImageMark byte for byte.
  std::string newImage = original + "\nmovra-selfupdate-new-image\n";

  dockeragent::testsupport::TestCertificate cert;
  dockeragent::testsupport::TlsServer server(cert);
  server.handle([&](const testing::RecordedRequest&) {
    testing::FakeReply r;
    r.body = newImage;
    r.headers.push_back({"X-Checksum-Sha256", sha256Hex(newImage)});
    return r;
  });
  testing::TempDir dir;
  // The test runs a copy because the update replaces the executable it was started from.
  std::string exe = dir.write("bin/movra-docker-agent", original, 0755);
  std::string tmp = dir.write("tmp/.keep", "");
  tmp = tmp.substr(0, tmp.rfind('/'));

  std::vector<std::string> args = {server.url(), cert.certPath(), tmp, "two words", "--flag=x"};
  auto run = runCommand(Context::background().withTimeout(std::chrono::minutes(2)), exe, args,
                        {.captureStderr = true});
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->success()) << run->output << run->errorOutput;

  std::smatch m;
  // The dot does not match a newline and regex_match must consume the whole output, so a further
  // line such as "error: ..." fails the test. The variable must be empty in the old image and
  // "yes" in the new one.
  std::regex two("old pid=([0-9]+) env= args=(.*)\nnew pid=([0-9]+) env=yes args=(.*)\n");
  ASSERT_TRUE(std::regex_match(run->output, m, two)) << run->output << run->errorOutput;
  EXPECT_EQ(m[1], m[3]) << "the process ID changed";
  EXPECT_EQ(m[2], m[4]) << "the arguments changed";
  EXPECT_EQ(m[2].str(),
            exe + "|" + server.url() + "|" + cert.certPath() + "|" + tmp + "|two words|--flag=x");

  EXPECT_EQ(readFile(exe), newImage);
  struct stat st {};
  EXPECT_EQ(stat((exe + ".backup").c_str(), &st), -1) << "the backup is left";
  std::vector<std::string> left;
  if (DIR* d = opendir(tmp.c_str())) {
    while (dirent* e = readdir(d)) left.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir also returns "." and "..", so .keep alone makes three entries.
  EXPECT_EQ(left.size(), 3u) << "the temporary directory holds more than .keep";
  // The new image exits before it reaches the update, so only the old one contacts the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-API-Token"), "tok");
}

}  // namespace
}  // namespace movra
