// The numbers of the running process and thread, asked of the kernel once rather than at every use
// (the C library no longer keeps the process's); a child made by fork asks again.
#pragma once

#include <sys/types.h>

namespace common {

pid_t processID();
pid_t threadID();

}  // namespace common
