// SHA-256, secure random data, UUIDs and base64 over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

// Incremental hashing, for files read in chunks.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Cryptographically secure random bytes; aborts the call with std::runtime_error if the system
// generator is unavailable (never falls back to a weak source).
void randomBytes(void* out, std::size_t count);
std::uint64_t randomUInt64();

// A random (version 4) UUID as 36 upper-case characters: 8-4-4-4-12 hexadecimal digits.
std::string uuidString();

// Base64 with the standard alphabet and padding.
std::string base64(std::string_view bytes);

std::string hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace platform::crypto
