// The external programs the container module runs (systemctl), behind one seam.
//
// The module never looks at PATH or starts a process itself: it asks its agentEnvironment's
// runner. The program's runner finds the program on PATH and runs it through base/subprocess;
// tests inject one that records the calls and answers, so no test runs a real program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/subprocess.h"

namespace movra::dockeragent {

// One run of an external program. found is false when the program is not installed (nothing
// ran, result is empty); otherwise result holds its exit and its standard output and error,
// combined in one capture.
struct commandRun {
  bool found = true;
  CommandResult result;
};

// Runs program (a name looked up on PATH) with args, bound to ctx: when ctx ends the program
// is killed and the error is ctx's. An error means the program could not be run at all; a
// non-zero exit is a result. Called from the module's own task and from its background tasks,
// so a runner must be safe to call from several threads.
using commandRunner = std::function<Result<commandRun>(
    const Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// The program's runner: lookPath, then runCommand with combined output.
Result<commandRun> runOnPath(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args);

}  // namespace movra::dockeragent
