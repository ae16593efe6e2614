#include "common/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace common {

void secureRandom(void* out, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (count > 0) {
    // Without GRND_NONBLOCK: early in boot the call waits for the pool rather than return less.
    const ssize_t n = ::getrandom(bytes, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("The secure random generator is unavailable.");
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace common
