/*
 * Parses and checks an HTTP/1.x request head into a Request, decodes a request body framed by a
 * length or by chunks, and builds the head of an answer. parseHead walks the head line by line and
 * returns a status and reason at the first broken rule. It writes into the Request only after
 * every line has passed, so a refused head leaves the Request as it was. BodyDecoder is a small
 * state machine that is fed again and again with whatever bytes have arrived: it takes them from
 * the front of the caller's buffer, keeps its place between calls, and never emits more than the
 * room it is given. Header lookups are linear scans that compare names through sameName, and
 * responseHead replaces any framing or Connection header a route set with its own.
 */
#include "server/http_message.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace web {
namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values, which
// the C library does not accept.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Gives the value of one hex digit, in either case, or -1 for any other character; for example 'B'
// gives 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk's size line is a few hex digits and perhaps an extension: anything longer is no chunk.
constexpr std::size_t kMaxChunkLine = 1024;
// Bounds all trailer lines of one body together, counted in trailerBytes_, whereas kMaxChunkLine
// bounds each size line by itself.
constexpr std::size_t kMaxTrailer = 8 * 1024;

}  // namespace

// The sizes are compared first so that std::equal never reads past the end of b. Each byte is
// lowered through unsigned char, so "content-length" matches "Content-Length".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Returns the value of the first header with that name; later headers with the same name are never
// seen here. An absent header gives nullopt, which get_header_value turns into an empty string.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

// Replaces the value of the first header with this name in place, keeping its position and its
// original spelling of the name; it appends only when there is none. Later duplicates are left as
// they are.
void Response::set_header(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (sameName(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// Removes every header with this name, not just the first one.
void Response::erase_header(std::string_view name) {
  std::erase_if(headers, [&](const Header& header) { return sameName(header.first, name); });
}

// An absent header and an empty value both give "", so a caller who needs to tell them apart uses
// has_header.
std::string Response::get_header_value(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return {};
}

bool Response::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return sameName(header.first, name); });
}

// Replaces the body and the Content-Type but leaves any stream that is already set.
void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  set_header("Content-Type", std::string(type));
}

void Response::set_redirect(std::string url, int code) {
  set_header("Location", std::move(url));
  status = code;
}

// Without a length, responseHead frames the answer as chunks; the body field is left as it is.
void Response::set_stream(std::string_view type, std::function<bool(DataSink&)> step,
                          std::optional<std::uint64_t> length) {
  set_header("Content-Type", std::string(type));
  stream = std::move(step);
  streamLength = length;
}

// A status that is not listed still goes out with its number, only with the phrase "Unknown".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// A '%' is decoded only when two hex digits follow it: "a%41" gives "aA", while "%zz" or a
// trailing "%4" is copied unchanged. An encoded "%2F" becomes '/' like any other byte.
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hexValue(path[i + 1]), low = hexValue(path[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

// The refuse helper builds the HeadProblem that is returned at the first rule a line breaks, so
// nothing later in the head is examined.
HeadProblem parseHead(std::string_view head, Request& request) {
  const auto refuse = [](int status, std::string why) { return HeadProblem{status, std::move(why)}; };
  bool firstLine = true, closed = false;
  int transferEncodings = 0;
  Headers headers;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  std::string method, target, version;
  for (std::size_t start = 0; start < head.size();) {
    const std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) return refuse(400, "The request head is not closed by a blank line.");
    // When end == start, the line is a bare "\n" with no carriage return before it.
    if (end == start || head[end - 1] != '\r') return refuse(400, "A header line ends without a carriage return.");
    const std::string_view line = head.substr(start, end - 1 - start);
    start = end + 1;
    // The two-argument string_view is needed so that the NUL is part of the set; a plain "\r\0"
    // literal would stop at the NUL.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
      return refuse(400, "A header line contains a stray control character.");
    if (firstLine) {
      firstLine = false;
      // For "GET /a HTTP/1.1" space is 3 and lastSpace is 6, giving "GET", "/a" and "HTTP/1.1".
      // With one space only, space == lastSpace. A target that contains spaces keeps them and is
      // refused further down.
      const auto space = line.find(' ');
      const auto lastSpace = line.rfind(' ');
      if (space == std::string_view::npos || space == lastSpace || space == 0)
        return refuse(400, "The request line is not a method, a target and a version.");
      method = line.substr(0, space);
      target = line.substr(space + 1, lastSpace - space - 1);
      version = line.substr(lastSpace + 1);
      if (!std::all_of(method.begin(), method.end(), isTokenChar)) return refuse(400, "The method is not a token.");
      if (target.empty() || target.find_first_of(" \t") != std::string::npos ||
          std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return refuse(400, "The request target is malformed.");
      // A version that has the HTTP/d.d shape but is neither 1.1 nor 1.0 (for example HTTP/2.0)
      // gets 505 rather than 400.
      if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
          !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
          !std::isdigit(static_cast<unsigned char>(version[7])))
        return refuse(400, "The request line names no HTTP version.");
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "Only HTTP/1.1 and 1.0 are spoken here.");
      continue;
    }
    if (line.empty()) {
      // The caller hands over exactly the head, so any byte after its blank line means the head it
      // found was wrong.
      if (start != head.size()) return refuse(400, "The request head goes on after its blank line.");
      closed = true;
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "Folded header lines are not accepted.");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "A header line has no colon.");
    const std::string_view name = line.substr(0, colon);
    // A blank before the colon makes a name that two readers may take for two different fields.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
      return refuse(400, "A header name is not a token directly followed by its colon.");
    const std::string_view value = common::trimSpaceAndTab(line.substr(colon + 1));
    // This check also holds across separate Content-Length lines, because contentLength carries
    // over from one line to the next. For example, "5, 5" gives 5, while "5, 6" and "5," are both
    // refused.
    if (sameName(name, "Content-Length")) {
      // A list of one repeated number is the same length said twice; anything else is two bodies.
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = value.find(',', from);
        const std::string_view item =
            common::trimSpaceAndTab(value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (item.empty() || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return refuse(400, "Content-Length is not a number.");
        std::uint64_t length = 0;
        for (const char c : item) {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          // This rejects a digit that would push length past UINT64_MAX. For example,
          // 1844674407370955161 followed by 5 gives exactly UINT64_MAX and passes, but followed by
          // 6 it is refused.
          if (length > (UINT64_MAX - digit) / 10) return refuse(400, "Content-Length is too large to be a length.");
          length = length * 10 + digit;
        }
        if (contentLength && *contentLength != length)
          return refuse(400, "The request has two different Content-Length values.");
        contentLength = length;
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    } else if (sameName(name, "Transfer-Encoding")) {
      // Blanks are removed and letters lowered, so " Chunked " counts as chunked, while "gzip,
      // chunked" becomes "gzip,chunked" and gets 501.
      std::string coding;
      for (const char c : value)
        if (c != ' ' && c != '\t') coding.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      // The count is taken before the value is checked, so a second Transfer-Encoding line is
      // refused even when both lines say chunked.
      if (++transferEncodings > 1) return refuse(400, "The request has more than one Transfer-Encoding.");
      if (coding != "chunked") return refuse(501, "Only the chunked transfer coding is supported.");
      chunked = true;
    }
    // Framing headers are kept as well, in the order they were sent.
    headers.emplace_back(std::string(name), std::string(value));
  }
  if (!closed) return refuse(400, "The request head is not closed by a blank line.");
  if (chunked && contentLength) return refuse(400, "The request has both Content-Length and Transfer-Encoding.");

  // This point is reached only after every check has passed, so a refused head never partly fills
  // the request.
  request.method = std::move(method);
  request.target = std::move(target);
  request.version = std::move(version);
  const auto query = request.target.find('?');
  // The path is the part of the target before the first '?' (all of it when there is none),
  // percent-decoded; the query stays encoded in target.
  request.path = decodePath(std::string_view(request.target).substr(0, query));
  request.headers = std::move(headers);
  request.head = std::string(head);
  request.contentLength = contentLength;
  request.chunked = chunked;
  return {};
}

BodyDecoder BodyDecoder::ofLength(std::uint64_t length) {
  BodyDecoder decoder;
  decoder.left_ = length;
  // A zero length starts out done, so feed consumes nothing: its loop runs only while the state is
  // more.
  if (length == 0) decoder.state_ = State::done;
  return decoder;
}

BodyDecoder BodyDecoder::ofChunks() {
  BodyDecoder decoder;
  decoder.chunked_ = true;
  decoder.part_ = Part::size;
  return decoder;
}

// used counts the bytes of in that have been consumed. take erases them in one step on every way
// out, so each return removes exactly what was parsed and leaves any partial line for the next
// call.
BodyDecoder::State BodyDecoder::feed(std::string& in, std::string& out, std::size_t room) {
  std::size_t used = 0;
  const auto take = [&] {
    in.erase(0, used);
    return state_;
  };
  while (state_ == State::more && used < in.size()) {
    if (part_ == Part::data) {
      // Taking the minimum of left_, the bytes available and room keeps the result within a
      // size_t, so the cast cannot truncate it.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left_, in.size() - used, room}));
      if (n == 0) break;  // no room left
      out.append(in, used, n);
      used += n;
      room -= n;
      left_ -= n;
      if (left_ == 0) {
        // Chunk data must be followed by its own CRLF, which the dataEnd part then expects.
        if (chunked_) {
          part_ = Part::dataEnd;
        } else {
          state_ = State::done;
        }
      }
      continue;
    }
    const std::size_t end = in.find('\n', used);
    // In the trailer, the limit shrinks by what earlier trailer lines already used, so all of them
    // together stay under kMaxTrailer.
    const std::size_t limit = part_ == Part::trailer ? kMaxTrailer - trailerBytes_ : kMaxChunkLine;
    if (end == std::string::npos) {
      // With no newline yet, the decoder waits for more bytes, unless the partial line is already
      // over its limit.
      if (in.size() - used > limit) state_ = State::malformed;
      break;
    }
    if (end - used > limit || end == used || in[end - 1] != '\r') {
      state_ = State::malformed;
      break;
    }
    const std::string_view line(in.data() + used, end - 1 - used);
    used = end + 1;
    if (part_ == Part::dataEnd) {
      // After chunk data only an empty line is allowed: the CRLF that closes the chunk.
      if (!line.empty()) state_ = State::malformed;
      part_ = Part::size;
    } else if (part_ == Part::size) {
      std::uint64_t size = 0;
      std::size_t digits = 0;
      for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
        // Above UINT64_MAX >> 4, one more hex digit would shift bits out of size.
        if (size > (UINT64_MAX >> 4)) {
          state_ = State::malformed;
          return take();
        }
        size = size * 16 + static_cast<std::uint64_t>(hexValue(line[digits]));
      }
      // After the digits, only a ';' extension may follow, and it is ignored. For example,
      // "1a;x=y" gives a size of 26, while "1a x" is malformed.
      const std::string_view rest = common::trimSpaceAndTab(line.substr(digits));
      if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
        state_ = State::malformed;
        break;
      }
      left_ = size;
      // A chunk of size zero is the last one; trailer lines follow it.
      part_ = size == 0 ? Part::trailer : Part::data;
    } else {
      // Trailer lines are counted with their CRLF and otherwise discarded. The empty line ends the
      // body.
      trailerBytes_ += line.size() + 2;
      if (line.empty()) state_ = State::done;
    }
  }
  return take();
}

// Always writes an HTTP/1.1 status line. With a length of 0 and closing set, a 404 gets
// "Content-Length: 0" and "Connection: close" after the route's own headers. Without a length, the
// answer is framed as chunked.
std::string responseHead(const Response& response, std::optional<std::uint64_t> length, bool closing) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reasonPhrase(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") || sameName(name, "Connection"))
      continue;
    head += name + ": " + value + "\r\n";
  }
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  if (closing) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace web
