/*
 * Parses and checks what the sandbox receives (form bodies, URL queries, request heads, PKCE
 * values and idempotency keys) and makes the encodings, digests and random tokens it sends. Form
 * and query parsing share parsePairs, which splits on '&' and '=', percent-decodes both sides and
 * refuses empty, nameless or repeated parameters. The UTF-8 helpers serve isValidUtf8 and
 * hasOuterWhitespace. The sha256, hex and base64url helpers combine into the digest forms that
 * pkceS256Matches and checkIdempotencyKey compare against. No state is kept between calls.
 */
#include "sandbox/wire.h"

#include "common/secure_random.h"
#include "server/http_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace sandbox {
namespace {

// The service's own reading of URLs and forms, never the plug-in's encoders: a mistake the plug-in
// makes in what it sends must show here, not be read back the same wrong way.
int hexValue(char c) {
  // Gives 0 to 15 for a digit of either case, or -1 for any other character, which percentDecode
  // takes as malformed.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isBase64urlChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

enum class Plus { space, literal };

// Fails on a '%' not followed by two hex digits, including one too near the end: in "ab%4", i is 2
// and i + 2 equals the size, so it returns false. Decoded bytes are kept as they are, so "%00"
// gives a NUL and "%2B" a plus sign whatever `plus` says. `out` is cleared first and left partly
// filled on failure.
bool percentDecode(std::string_view in, Plus plus, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == Plus::space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

ParseResult parsePairs(std::string_view text, Plus plus, Params& out) {
  out.clear();
  if (text.empty()) return {true, {}};
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('&', start);
    std::string_view pair = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Any empty piece fails, so "a=1&&b=2" and a trailing "&" are refused; only wholly empty text
    // is accepted, above.
    if (pair.empty()) return {false, "The request contains an empty parameter."};
    std::size_t eq = pair.find('=');
    std::string name, value;
    // Without '=', eq is npos, the whole pair is the name and the value stays empty.
    if (!percentDecode(pair.substr(0, eq), plus, name) ||
        (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), plus, value))) {
      return {false, "The request contains a malformed percent-encoding."};
    }
    if (name.empty()) return {false, "The request contains a parameter without a name."};
    // The repeat check runs on decoded names, so "a=1&%61=2" is refused as a second "a".
    if (param(out, name)) return {false, "The parameter \"" + name + "\" is repeated."};
    out.emplace_back(std::move(name), std::move(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {true, {}};
}

// Returns the byte length of the well-formed UTF-8 sequence at i, or 0. Lead bytes 0xC0, 0xC1 and
// above 0xF4 are refused at once. After the continuation bytes are checked and folded into cp,
// overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF are refused too.
// For example, E0 80 80 folds to 0, below 0x800, so it returns 0. A sequence cut off by the end of
// the text also gives 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Decodes without any check, so `len` must come from utf8SequenceLength at the same position and
// be nonzero.
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Besides the Unicode space separators and the ASCII tab-to-carriage-return range, the byte-order
// mark U+FEFF counts as space.
bool isSpaceCodePoint(std::uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

}  // namespace

// The two differ only in how '+' decodes: "a+b" is "a b" in a form and stays "a+b" in a query.
ParseResult parseForm(std::string_view body, Params& out) { return parsePairs(body, Plus::space, out); }
ParseResult parseQuery(std::string_view query, Params& out) { return parsePairs(query, Plus::literal, out); }

// Returns the first value whose name matches byte for byte; an empty value is still present,
// unlike a missing name.
std::optional<std::string> param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// Hex digits are upper case and a space becomes "%20", never '+', so the output decodes to the
// same text whether read as a form or as a query.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The output is unpadded: each full three-byte group gives four characters, and a remainder of one
// or two bytes gives two or three, with no '='. A 32-byte SHA-256 digest is ten groups plus two
// bytes, so 40 + 3 = 43 characters, the length isValidS256Challenge demands.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {
// Throws std::runtime_error when OpenSSL fails or reports a length other than 32.
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

// Lower-case, two characters per byte, the case checkIdempotencyKey requires.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hex(d.data(), d.size());
}

std::string sha256Base64url(std::string_view data) {
  auto d = sha256(data);
  return base64url(d.data(), d.size());
}

// Unpadded base64url of `bytes` random bytes: 32 bytes give 43 characters.
std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  common::secureRandom(buf.data(), buf.size());
  return base64url(buf.data(), buf.size());
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  common::secureRandom(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

// Unequal lengths return at once. Equal-length contents go to CRYPTO_memcmp, whose time does not
// depend on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8SequenceLength(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Checks only the first and the last code point. The last is found by stepping back over
// continuation bytes (10xxxxxx). An end that is not well-formed UTF-8 counts as no white space.
bool hasOuterWhitespace(std::string_view text) {
  if (text.empty()) return false;
  std::size_t first = utf8SequenceLength(text, 0);
  if (first && isSpaceCodePoint(codePointAt(text, 0, first))) return true;
  // Walk back to the start of the last sequence.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  std::size_t last = utf8SequenceLength(text, i);
  return last && isSpaceCodePoint(codePointAt(text, i, last));
}

// Both bounds are inclusive; bytes equal characters here because only ASCII passes.
bool isValidPkceVerifier(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         std::all_of(verifier.begin(), verifier.end(), [](char c) { return isUnreserved(c); });
}

bool isValidS256Challenge(std::string_view challenge) {
  return challenge.size() == 43 &&
         std::all_of(challenge.begin(), challenge.end(), [](char c) { return isBase64urlChar(c); });
}

// The verifier is checked first, so a malformed one never matches. The challenge is not checked on
// its own, but a challenge of any other length fails the comparison.
bool pkceS256Matches(std::string_view verifier, std::string_view challenge) {
  return isValidPkceVerifier(verifier) && constantTimeEquals(sha256Base64url(verifier), challenge);
}

// Length and chunking are copied only when web::parseHead found no problem; otherwise they keep
// their defaults, absent and false.
HeadCheck checkRequestHead(std::string_view head) {
  web::Request request;
  const web::HeadProblem problem = web::parseHead(head, request);
  HeadCheck out;
  out.status = problem.status;
  out.error = problem.why;
  if (problem.status == 0) {
    out.contentLength = request.contentLength;
    out.chunked = request.chunked;
  }
  return out;
}

// The shortest key accepted is 21 bytes, which leaves at least one byte for the middle. For
// "c1-abc-0123456789abcdef" (23 bytes), key[6] is the '-', the digits are the last 16 bytes and
// the middle is the 3 bytes from offset 3, "abc". The digits must equal the first 16 characters of
// the file's hex digest.
std::optional<std::string> checkIdempotencyKey(std::string_view key, std::string_view fileSha256Hex) {
  constexpr std::string_view kPrefix = "c1-";
  if (key.size() < kPrefix.size() + 1 + 17 || key.substr(0, kPrefix.size()) != kPrefix || key[key.size() - 17] != '-')
    return "Idempotency-Key must read c1-<portfolio prefix>-<16 hex digits>.";
  std::string_view digits = key.substr(key.size() - 16);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return "Idempotency-Key must end in 16 lower-case hex digits.";
  std::string_view middle = key.substr(kPrefix.size(), key.size() - kPrefix.size() - 17);
  if (!isValidUtf8(middle)) return "Idempotency-Key is not UTF-8.";
  if (digits != fileSha256Hex.substr(0, 16)) return "Idempotency-Key does not match the SHA-256 of the uploaded file.";
  return std::nullopt;
}

}  // namespace sandbox
