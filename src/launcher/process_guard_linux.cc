#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "launcher/process_guard.h"

namespace movra::launcher {

Error makeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::New(std::string("prctl PR_SET_DUMPABLE: ") + std::strerror(errno));
  }
  return Error();
}

}  // namespace movra::launcher
