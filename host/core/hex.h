// Bytes as lower-case hexadecimal, two digits a byte: digests and secrets as the host writes them.
#pragma once

#include <cstddef>
#include <string>

namespace host {

inline std::string lowerHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace host
