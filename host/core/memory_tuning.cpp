#include "host/core/memory_tuning.h"

#include <malloc.h>

namespace host {

void tuneMemoryFor(Workload workload) {
  // Left to its defaults, the C library hands the buffers each photo renders into back to the system
  // and faults them in again for the next, page by page: measured, about a fifth of a batch's time in
  // the kernel. Trimmed only past this, a batch keeps them for reuse.
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  switch (workload) {
    case Workload::batch:
      // Mapped only past the largest threshold the C library takes on 64-bit systems: a few
      // megabytes more at the peak, reused photo after photo.
      ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
      break;
    case Workload::watch:
      // Once a freed image buffer has raised malloc's own threshold, the next buffers come from the
      // heap and stay there, scattered: a watch grew by tens of MiB with every batch. A fixed, low
      // threshold maps each large buffer and gives it back when it is freed.
      ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
      break;
  }
}

}  // namespace host
