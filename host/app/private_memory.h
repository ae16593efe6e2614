// Tokens live in this process's memory from the moment the plug-in is loaded.
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>

namespace host {

// No core file may carry the tokens to disk, and no other process of the user may read them through
// ptrace or /proc/PID/mem. A debugger that starts the program (gdb --args plinthmark ...), or one run
// with the right to trace any process, still can.
inline void keepMemoryPrivate() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
}

}  // namespace host
