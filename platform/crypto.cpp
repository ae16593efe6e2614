/*
 * Hashes bytes with SHA-256 through OpenSSL's EVP interface, either in one call or incrementally
 * through SHA256. SHA256 keeps its context behind a private State and re-initialises it after each
 * finish, so one object can hash message after message. Random bytes come from
 * common::secureRandom, and uuidString builds on them and on hex; base64 and hex are plain
 * encoders written here.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/secure_random.h"

namespace platform::crypto {

namespace {

struct MDContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// EVP calls report success as 1; anything else becomes a runtime_error naming the step.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("SHA-256 failed: ") + what);
}

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), "digest");
  return digest;
}

struct SHA256::State {
  std::unique_ptr<EVP_MD_CTX, MDContextDeleter> context{EVP_MD_CTX_new()};
};

SHA256::SHA256() : state_(std::make_unique<State>()) {
  // EVP_MD_CTX_new yields null when it cannot allocate, and the object would be unusable.
  if (!state_->context) throw std::bad_alloc();
  check(EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr), "init");
}

SHA256::~SHA256() = default;

void SHA256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()), "update");
}

Digest SHA256::finish() {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length), "final");
  // Ready for another message, as a fresh object would be.
  check(EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr), "init");
  return digest;
}

void randomBytes(void* out, std::size_t count) {
  common::secureRandom(out, count);
}

std::uint64_t randomUInt64() {
  std::uint64_t value = 0;
  randomBytes(&value, sizeof value);
  return value;
}

std::string uuidString() {
  std::uint8_t bytes[16];
  randomBytes(bytes, sizeof bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string digits = hex(bytes, sizeof bytes);
  std::string text;
  text.reserve(36);
  // Hyphens go before the 9th, 13th, 17th and 21st of the 32 digits, giving 8-4-4-4-12; hex's
  // lower-case letters are raised to upper case.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += static_cast<char>(digits[i] >= 'a' ? digits[i] - 'a' + 'A' : digits[i]);
  }
  return text;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 5 bytes reserve (5 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left yields two characters and "==", two bytes three characters and "="; for "M"
  // (0x4D), n is 0x4D0000, whose top two sixes are 19 and 16, so "TQ==".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace platform::crypto
