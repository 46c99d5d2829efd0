#include <sys/prctl.h>

#include <cerrno>
#include <string>

#include "launcher/process_guard.h"

namespace movra::launcher {

Error makeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return osError("prctl PR_SET_DUMPABLE", errno);
  }
  return Error();
}

}  // namespace movra::launcher
