// Test helper for tests/selfupdate_restart_test.cc: a program that updates itself.
//
//   movra-selfupdate-helper <https base URL> <CA file> <temp dir> [more arguments...]
//
// Each image prints one line "<old|new> pid=<pid> env=<probe> args=<arguments joined by |>". An
// image whose file ends with kNewImageMark is the new one and exits 0; the old one sets an
// environment variable (the restart must pass the current environment) and runs the
// self-update, which on success never returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dockeragent/selfupdate_internal.h"

namespace {
constexpr std::string_view kNewImageMark = "\nmovra-selfupdate-new-image\n";
}

int main(int argc, char** argv) {
  using namespace movra;
  using namespace movra::dockeragent;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL CA-FILE TEMP-DIR [ARGS...]\n", argv[0]);
    return 2;
  }

  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool isNew =
      image.size() >= kNewImageMark.size() &&
      image.compare(image.size() - kNewImageMark.size(), kNewImageMark.size(), kNewImageMark) == 0;
  const char* probe = std::getenv("MOVRA_SET_BY_OLD_IMAGE");
  std::string args;
  for (int i = 0; i < argc; ++i) args += (i > 0 ? "|" : "") + std::string(argv[i]);
  std::printf("%s pid=%d env=%s args=%s\n", isNew ? "new" : "old", static_cast<int>(getpid()),
              probe == nullptr ? "" : probe, args.c_str());
  std::fflush(stdout);  // the restart drops whatever stdio still holds
  if (isNew) return 0;

  setenv("MOVRA_SET_BY_OLD_IMAGE", "yes", 1);
  updateInputs u;
  u.version = "old";
  u.target = {argv[1], "tok", false};
  HttpClientOptions o;
  o.caFile = argv[2];
  auto client = std::make_shared<HttpClient>(o);
  u.clientFor = [client](const TargetConfig&) { return client; };
  u.logger = Logger(LogLevel::kDebug, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  u.system = defaultSelfUpdateSystem(std::vector<std::string>(argv, argv + argc));
  std::string tempDir = argv[3];
  u.system.tempDir = [tempDir] { return tempDir; };
  Error err = runSelfUpdate(Context::background(), u);
  std::printf("error: %s\n", err.text().c_str());
  return 1;
}
