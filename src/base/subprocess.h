// Child processes bound to a context.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace movra {

// Looks name up on PATH (a name with a "/" is taken as a path). Error:
// `exec: "<name>": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

struct CommandOptions {
  bool combineOutput = false;  // standard error into the same capture as standard output
  bool captureStderr = false;  // otherwise standard error goes to /dev/null
  size_t maxOutputBytes = 4 * 1024 * 1024;  // further output is read and dropped
  // Variables whose names start with one of these are left out of the child's environment.
  // The agent's own settings (its token, a server URL with credentials) are no child's
  // business, so they are withheld unless a caller says otherwise.
  std::vector<std::string> withheldEnvPrefixes = {"MOVRA_"};
};

struct CommandResult {
  int exitStatus = 0;       // -1 when ended by a signal
  int signal = 0;           // the signal, when ended by one
  std::string output;       // standard output (and standard error when combined)
  std::string errorOutput;  // standard error when captured separately
  bool success() const { return exitStatus == 0 && signal == 0; }
};

// Runs program (a path from lookPath, or a name looked up on PATH) with args. The child starts
// with the default signal mask and dispositions, standard input from /dev/null, no other
// descriptors of ours, and our environment without the withheld variables. When ctx ends the child
// is killed (SIGKILL) and reaped, and the error is ctx's sentinel. A program that cannot be started
// is an error; a non-zero exit is NOT an error: inspect the result.
Result<CommandResult> runCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const CommandOptions& options = {});

// The entries ("NAME=value") of env whose names start with none of the prefixes. Pure.
std::vector<std::string> filterEnvironment(const char* const* env,
                                           const std::vector<std::string>& withheldPrefixes);

// "exit status N" / "signal: killed" style text for an unsuccessful result.
std::string describeExit(const CommandResult& r);

}  // namespace movra
