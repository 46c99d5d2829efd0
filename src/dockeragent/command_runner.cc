#include "dockeragent/command_runner.h"

namespace movra::dockeragent {

Result<commandRun> runOnPath(const Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) {
  Result<std::string> path = lookPath(program);
  if (!path.ok()) return commandRun{false, {}};
  CommandOptions opts;
  opts.combineOutput = true;
  Result<CommandResult> run = runCommand(ctx, *path, args, opts);
  if (!run.ok()) return run.error();
  return commandRun{true, std::move(*run)};
}

}  // namespace movra::dockeragent
