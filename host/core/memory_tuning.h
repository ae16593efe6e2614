// How the C library's allocator is tuned for the whole process: once, at start, by the command
// that knows what the process will do.
#pragma once

namespace host {

enum class Workload {
  batch,  // renders one batch and ends: keep the large buffers for the next photo
  watch,  // runs for days: give each large buffer back when it is freed
};

void tuneMemoryFor(Workload workload);

}  // namespace host
