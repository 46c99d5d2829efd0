/*
 * Keeps one process-wide argument list behind a mutex. The setter replaces the whole list and the
 * getter returns a copy, so no reference to the shared vector outlives the lock.
 */
#include "dockeragent/process_args.h"

#include <mutex>

namespace movra::dockeragent {
namespace {

std::mutex& argsMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& argsStore() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void setProcessArguments(int argc, const char* const* argv) {
  // Built before the lock is taken, so the lock covers only the move.
  std::vector<std::string> copy;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    copy.emplace_back(argv[i]);
  std::lock_guard<std::mutex> lock(argsMutex());
  argsStore() = std::move(copy);
}

std::vector<std::string> processArguments() {
  std::lock_guard<std::mutex> lock(argsMutex());
  return argsStore();
}

}  // namespace movra::dockeragent
