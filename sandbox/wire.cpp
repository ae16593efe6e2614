#include "sandbox/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

namespace sandbox {
namespace {

int hexValue(char c) {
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
    if (pair.empty()) return {false, "The request contains an empty parameter."};
    std::size_t eq = pair.find('=');
    std::string name, value;
    if (!percentDecode(pair.substr(0, eq), plus, name) ||
        (eq != std::string_view::npos && !percentDecode(pair.substr(eq + 1), plus, value))) {
      return {false, "The request contains a malformed percent-encoding."};
    }
    if (name.empty()) return {false, "The request contains a parameter without a name."};
    if (param(out, name)) return {false, "The parameter \"" + name + "\" is repeated."};
    out.emplace_back(std::move(name), std::move(value));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {true, {}};
}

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

std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool isSpaceCodePoint(std::uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

bool consume(std::string_view body, std::size_t& pos, std::string_view expected) {
  if (body.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

MultipartResult malformed(std::string text) { return {MultipartResult::Status::malformed, std::move(text)}; }

bool isUpperUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// A text field must be one line of trimmed UTF-8.
std::optional<std::string> checkField(std::string_view name, std::string_view value) {
  if (value.empty()) return "The \"" + std::string(name) + "\" part is empty.";
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "The \"" + std::string(name) + "\" part contains a line break.";
  if (!isValidUtf8(value)) return "The \"" + std::string(name) + "\" part is not UTF-8.";
  if (hasOuterWhitespace(value)) return "The \"" + std::string(name) + "\" part is not trimmed.";
  return std::nullopt;
}

}  // namespace

ParseResult parseForm(std::string_view body, Params& out) { return parsePairs(body, Plus::space, out); }
ParseResult parseQuery(std::string_view query, Params& out) { return parsePairs(query, Plus::literal, out); }

std::optional<std::string> param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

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

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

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
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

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

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no secure random");
  return base64url(buf.data(), buf.size());
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no secure random");
  return hex(buf.data(), buf.size());
}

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

bool isValidPkceVerifier(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         std::all_of(verifier.begin(), verifier.end(), [](char c) { return isUnreserved(c); });
}

bool isValidS256Challenge(std::string_view challenge) {
  return challenge.size() == 43 &&
         std::all_of(challenge.begin(), challenge.end(), [](char c) { return isBase64urlChar(c); });
}

bool pkceS256Matches(std::string_view verifier, std::string_view challenge) {
  return isValidPkceVerifier(verifier) && constantTimeEquals(sha256Base64url(verifier), challenge);
}

MultipartResult parseMediaMultipart(std::string_view contentType, std::string_view body, MediaUpload& out) {
  constexpr std::string_view kTypePrefix = "multipart/form-data; boundary=";
  if (contentType.substr(0, kTypePrefix.size()) != kTypePrefix)
    return malformed("Content-Type must be multipart/form-data with a boundary.");
  std::string_view boundary = contentType.substr(kTypePrefix.size());
  constexpr std::string_view kBoundaryPrefix = "Plinthmark-";
  if (boundary.substr(0, kBoundaryPrefix.size()) != kBoundaryPrefix ||
      !isUpperUuid(boundary.substr(kBoundaryPrefix.size())))
    return malformed("The multipart boundary must be \"Plinthmark-\" and an upper-case UUID.");

  const std::string dashBoundary = "--" + std::string(boundary);
  const std::string delimiter = "\r\n" + dashBoundary;
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
  auto findDelimiter = [&](std::size_t from) -> std::size_t {
    auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), searcher);
    return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
  };

  std::size_t pos = 0;
  if (!consume(body, pos, dashBoundary + "\r\n")) return malformed("The body must start with the boundary line.");

  constexpr std::string_view kFileHead = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  if (!consume(body, pos, kFileHead))
    return malformed("The first part must be \"file\" with a filename, as its only Content-Disposition.");
  std::size_t quote = body.find('"', pos);
  if (quote == std::string_view::npos) return malformed("The filename is not closed.");
  std::string_view filename = body.substr(pos, quote - pos);
  pos = quote + 1;
  if (!consume(body, pos, "\r\n")) return malformed("The filename is not followed by a line end.");
  if (filename.empty()) return malformed("The filename is empty.");
  if (filename.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return malformed("The filename contains a line break.");
  if (!isValidUtf8(filename)) return malformed("The filename is not UTF-8.");
  if (!consume(body, pos, "Content-Type: image/jpeg\r\n\r\n"))
    return malformed("The \"file\" part must declare exactly Content-Type: image/jpeg and no other header.");

  std::size_t fileEnd = findDelimiter(pos);
  if (fileEnd == std::string_view::npos) return malformed("The \"file\" part is not closed by the boundary.");
  out.file = body.substr(pos, fileEnd - pos);
  out.filename = std::string(filename);
  pos = fileEnd + delimiter.size();
  if (out.file.size() > kMaxMediaBytes)
    return {MultipartResult::Status::tooLarge, "File exceeds max image size of 50 MB."};
  if (out.file.empty()) return malformed("The \"file\" part is empty.");

  if (!consume(body, pos, "\r\nContent-Disposition: form-data; name=\"portfolio_id\"\r\n\r\n"))
    return malformed("The second part must be \"portfolio_id\" with no other header.");
  std::size_t idEnd = findDelimiter(pos);
  if (idEnd == std::string_view::npos) return malformed("The \"portfolio_id\" part is not closed by the boundary.");
  std::string_view portfolioId = body.substr(pos, idEnd - pos);
  if (auto error = checkField("portfolio_id", portfolioId)) return malformed(*error);
  out.portfolioId = std::string(portfolioId);
  pos = idEnd + delimiter.size();

  out.title.reset();
  if (consume(body, pos, "\r\n")) {
    if (!consume(body, pos, "Content-Disposition: form-data; name=\"title\"\r\n\r\n"))
      return malformed("The third part, when present, must be \"title\" with no other header.");
    std::size_t titleEnd = findDelimiter(pos);
    if (titleEnd == std::string_view::npos) return malformed("The \"title\" part is not closed by the boundary.");
    std::string_view title = body.substr(pos, titleEnd - pos);
    if (auto error = checkField("title", title)) return malformed(*error);
    out.title = std::string(title);
    pos = titleEnd + delimiter.size();
  }
  if (!consume(body, pos, "--\r\n")) return malformed("The body must end with the closing boundary and a line end.");
  if (pos != body.size()) return malformed("The body has bytes after the closing boundary.");
  if (out.file.size() < 3 || static_cast<unsigned char>(out.file[0]) != 0xFF ||
      static_cast<unsigned char>(out.file[1]) != 0xD8 || static_cast<unsigned char>(out.file[2]) != 0xFF)
    return malformed("The \"file\" part is not a JPEG image.");
  return {MultipartResult::Status::ok, {}};
}

std::optional<std::string> checkIdempotencyKey(std::string_view key, std::string_view file) {
  constexpr std::string_view kPrefix = "c1-";
  if (key.size() < kPrefix.size() + 1 + 17 || key.substr(0, kPrefix.size()) != kPrefix || key[key.size() - 17] != '-')
    return "Idempotency-Key must read c1-<portfolio prefix>-<16 hex digits>.";
  std::string_view digits = key.substr(key.size() - 16);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return "Idempotency-Key must end in 16 lower-case hex digits.";
  std::string_view middle = key.substr(kPrefix.size(), key.size() - kPrefix.size() - 17);
  if (!isValidUtf8(middle)) return "Idempotency-Key is not UTF-8.";
  if (digits != std::string_view(sha256Hex(file)).substr(0, 16))
    return "Idempotency-Key does not match the SHA-256 of the uploaded file.";
  return std::nullopt;
}

}  // namespace sandbox
