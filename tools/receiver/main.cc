// movra-receiver: a small local stand-in for the Movra server, for trying the agent and for the
// process-level tests. See README.md for its options.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "receiver.h"

int main(int argc, char** argv) {
  using namespace movra::receiver;
  const char* env = std::getenv("MOVRA_TOKEN");
  ParsedOptions parsed =
      ParseOptions(std::vector<std::string>(argv + 1, argv + argc), env != nullptr ? env : "");
  if (parsed.help) {
    std::cout << Usage();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "movra-receiver: " << parsed.error << "\n" << Usage();
    return 2;
  }

  // Server threads inherit this mask; the main thread alone takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Receiver receiver(parsed.options);
  if (std::string err = receiver.Start(); !err.empty()) {
    std::cerr << "movra-receiver: " << err << std::endl;
    return 1;
  }
  for (const auto& address : receiver.addresses()) {
    bool v6 = address.find(':') != std::string::npos;
    std::cout << "movra-receiver listening on http://" << (v6 ? "[" : "") << address
              << (v6 ? "]" : "") << ":" << receiver.port() << std::endl;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  receiver.Stop();
  std::cout << "movra-receiver stopped" << std::endl;
  return 0;
}
