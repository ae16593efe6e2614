// Parsers and encoders for what the sandbox receives and sends. Written independently of the
// plug-in's own, so that a mistake on one side is caught by the other.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace sandbox {

inline constexpr std::uint64_t kMaxMediaBytes = 52'428'800;

// Name/value pairs in the order received. Duplicated names are refused by the parsers, because a
// second value is a way to slip a different code, verifier or token past a check on the first.
using Params = std::vector<std::pair<std::string, std::string>>;

struct ParseResult {
  bool ok = false;
  std::string error;  // a sentence for error_description when !ok
};

// application/x-www-form-urlencoded ("+" is a space).
ParseResult parseForm(std::string_view body, Params& out);
// A URL query as RFC 3986 has it ("+" stays a plus sign).
ParseResult parseQuery(std::string_view query, Params& out);
std::optional<std::string> param(const Params& params, std::string_view name);

// Percent-encodes everything but the RFC 3986 unreserved characters.
std::string percentEncode(std::string_view text);
// Pages are escaped as anywhere else: nothing here checks the plug-in.
using common::htmlEscape;
std::string base64url(const unsigned char* data, std::size_t size);
std::string sha256Hex(std::string_view data);
std::string sha256Base64url(std::string_view data);
std::string randomToken(std::size_t bytes);  // base64url of secure random bytes
std::string randomHex(std::size_t bytes);
bool constantTimeEquals(std::string_view a, std::string_view b);
bool isValidUtf8(std::string_view text);
// True when the text starts or ends with white space (ASCII or the usual Unicode spaces).
bool hasOuterWhitespace(std::string_view text);

// RFC 7636: 43 to 128 characters of the unreserved set.
bool isValidPkceVerifier(std::string_view verifier);
// The S256 challenge is always 43 base64url characters.
bool isValidS256Challenge(std::string_view challenge);
bool pkceS256Matches(std::string_view verifier, std::string_view challenge);

struct HeadCheck {
  int status = 0;     // 0 when the head is sound, else the status to answer with
  std::string error;  // a sentence for error_description
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
};

// The server's framing rules (web::parseHead), on a request head exactly as it arrived (request
// line, header lines, blank line): every line ends in CRLF, every header line has a token and a
// colon, Content-Length is one number, and the body's length is told one way only.
HeadCheck checkRequestHead(std::string_view head);

// "c1-", up to eight characters of the portfolio identifier, "-", sixteen lower-case hex digits of
// the file's SHA-256. Returns an error sentence, or nothing when the key fits the file.
std::optional<std::string> checkIdempotencyKey(std::string_view key, std::string_view fileSha256Hex);

}  // namespace sandbox
