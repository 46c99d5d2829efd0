// Process-wide protection set first thing at start, before the token is read.
#pragma once

#include "base/error.h"

namespace movra::launcher {

// Makes the process non-dumpable: no core dump, and no other process of the same user (only
// one with CAP_SYS_PTRACE, such as root) may read its memory, its environment (where the token
// may sit) or what it has open through /proc/<pid>. The process keeps reading its own /proc
// entries. An execve (the self-update's restart) clears the flag; the new image sets it again.
Error makeNonDumpable();

}  // namespace movra::launcher
