// Bytes from the kernel's generator, for secrets and identifiers alike.
#pragma once

#include <cstddef>

namespace common {

// Fills `out` with `count` cryptographically secure random bytes; throws std::runtime_error when
// the generator is unavailable, never falling back to a weaker source.
void secureRandom(void* out, std::size_t count);

}  // namespace common
