// The argument list the process was started with, kept for the self-update restart.
//
// main() records it once, before any task starts: setProcessArguments(argc, argv). The restart
// passes exactly this list (its first element included) to the new image.
//
// Thread-safety: both functions may be called from any thread; the list is copied.
#pragma once

#include <string>
#include <vector>

namespace movra::dockeragent {

void setProcessArguments(int argc, const char* const* argv);
// Empty when setProcessArguments was never called.
std::vector<std::string> processArguments();

}  // namespace movra::dockeragent
