// Self-update internals: the inputs of a check, the machine operations it uses, and the
// temporary file of a download. Agent::checkForUpdates and Agent::selfUpdate fill an
// updateInputs from the Agent and call the functions below; tests call them with fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/result.h"
#include "dockeragent/agent.h"

namespace movra::dockeragent {

inline constexpr std::string_view kVersionPath = "/api/agent/version";
inline constexpr std::string_view kDownloadPath = "/download/movra-docker-agent";
inline constexpr std::string_view kChecksumHeader = "X-Checksum-Sha256";
inline constexpr std::string_view kTempFilePrefix = "movra-docker-agent-";
inline constexpr std::string_view kTempFileSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr unsigned kExecutableMode = 0755;

// What an update does to the machine. defaultSelfUpdateSystem() gives the real operations
// (selfupdate_linux.cc); tests replace single members, e.g. rename to simulate a
// cross-filesystem failure or exec to observe the restart without replacing the test process.
struct selfUpdateSystem {
  // The running executable as the operating system reports it (/proc/self/exe).
  std::function<Result<std::string>()> executablePath;
  // The system's temporary directory (Config::TempDir).
  std::function<std::string()> tempDir;
  std::function<Error(const std::string& from, const std::string& to)> rename;
  // Removes a file; a missing file is not an error.
  std::function<Error(const std::string& path)> remove;
  // Replaces the process image with path, passing argv and the current environment. Returns
  // only on failure.
  std::function<Error(const std::string& path, const std::vector<std::string>& argv)> exec;
  // The argument list to restart with.
  std::function<std::vector<std::string>()> arguments;
};
// arguments: the list the process was started with (Config::ProcessArguments); empty: the one
// the kernel keeps (/proc/self/cmdline). tempDir: Config::TempDir.
selfUpdateSystem defaultSelfUpdateSystem(std::vector<std::string> arguments,
                                         std::string tempDir = "/tmp");

// Everything a check reads; all of it is fixed for the Agent's life.
struct updateInputs {
  bool disableAutoUpdate = false;
  std::string version;  // the running build's version
  TargetConfig target;  // the primary target
  std::function<std::shared_ptr<HttpClient>(const TargetConfig&)> clientFor;
  Logger logger;
  std::string arch;  // determineSelfUpdateArch() in production
  selfUpdateSystem system;
};

// The inputs of agent's checks with the real machine operations.
updateInputs updateInputsFor(const Agent& agent);

void runUpdateCheck(const Context& ctx, const updateInputs& in);
// Returns only with an error (also when in.system.exec returns success: a restart that came
// back is a failure).
Error runSelfUpdate(const Context& ctx, const updateInputs& in);

// One address to try for the new executable.
struct downloadCandidate {
  std::string url;
  std::string arch;  // empty: the server's default build
  bool operator==(const downloadCandidate&) const = default;
};
// The architecture-specific address first (when arch is not empty), then the default one.
std::vector<downloadCandidate> downloadCandidates(std::string_view targetURL,
                                                  const std::string& arch);

// Refuses targets whose download cannot be authenticated: anything but https, or certificate
// verification switched off.
Error checkUpdateChannel(const TargetConfig& target, const HttpClient& client);

// A file created with a unique name in a directory, open for writing. Removed by the
// destructor unless release() was called (after it has been moved elsewhere). Move-only.
class tempFile {
 public:
  // dir/<prefix><random><suffix>, mode 0600, close-on-exec.
  static Result<tempFile> create(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix);
  tempFile(tempFile&& other) noexcept;
  tempFile& operator=(tempFile&&) = delete;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile();

  const std::string& path() const { return path_; }
  Error write(std::string_view data);
  Error close();
  Error chmod(unsigned mode);
  // The file no longer exists under path(): nothing to remove.
  void release() { path_.clear(); }

 private:
  tempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace movra::dockeragent
