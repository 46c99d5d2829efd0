// Command-line options of movra-receiver.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace movra::receiver {

inline constexpr int kDefaultPort = 7655;
inline constexpr std::size_t kDefaultMaxBodyBytes = 32 * 1024 * 1024;

struct Options {
  // Addresses to listen on; empty means 127.0.0.1 and, where the host has it, ::1.
  std::vector<std::string> listen;
  int port = kDefaultPort;    // 0 picks a free port (printed at start)
  std::string token;          // required: requests must present it
  std::string saveDir;        // when set, the last report of each host is kept here
  std::string command;        // "stop": answer container-host reports with a stop command
  bool replyRemoved = false;  // refuse container-host reports as a removed host
  std::optional<std::string> replyBody;  // fixed body for report replies
  std::optional<int> status;             // fixed status for report replies
  int ackStatus = 200;                   // status for acknowledgements
  std::string logPath;                   // every request appended here as a JSON line
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
};

struct ParsedOptions {
  Options options;
  bool help = false;
  std::string error;  // non-empty when the command line is not usable
};

// Parses the arguments after the program name. `envToken` is MOVRA_TOKEN's value (or empty); a
// --token flag beats it. Accepts `--name value`, `--name=value` and a single dash.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& envToken);

// The usage text printed for --help and after an error.
std::string Usage();

}  // namespace movra::receiver
