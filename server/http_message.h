// What a route sees of a request and gives back as its answer, and the rules of HTTP/1.1's framing
// that decide what a request is: parsing stays apart from the sockets, so that it is tested and
// fuzzed without a network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Field names compare without regard to case.
bool sameName(std::string_view a, std::string_view b);

class Exchange;

struct Request {
  std::string method;
  std::string target;   // as sent
  std::string version;  // HTTP/1.1 or HTTP/1.0
  std::string path;     // the target's path, percent-decoded
  Headers headers;      // in the order sent, each value trimmed and otherwise as sent
  std::string head;     // request line, header lines and the blank line, exactly as received
  std::string remote_addr;
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  std::string body;     // for a route that takes its body whole
  std::smatch matches;  // of the route's pattern against `path`

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  std::string get_header_value(std::string_view name) const { return header(name).value_or(""); }
  bool hasBody() const { return chunked || contentLength.value_or(0) > 0; }

  // The connection this request came on; none in a request made outside a server.
  Exchange* exchange = nullptr;
};

// Writes part of a streamed answer; false once the client is gone or stops taking it.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
  // The answer is whole.
  virtual void done() = 0;
  // False once the client has closed its end.
  virtual bool is_writable() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A streamed answer: called again and again until it returns false (the answer breaks off) or
  // says done(). With `length`, a body of that length; without, chunks.
  std::function<bool(DataSink&)> stream;
  std::optional<std::uint64_t> streamLength;

  void set_header(std::string_view name, std::string value);
  void erase_header(std::string_view name);
  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
  void set_content(std::string content, std::string_view type);
  void set_redirect(std::string url, int status = 302);
  void set_stream(std::string_view type, std::function<bool(DataSink&)> step,
                  std::optional<std::uint64_t> length = std::nullopt);
};

// Reads a request's body piece by piece until `consume` returns false or the body ends; true when
// the whole body arrived and was taken.
using ContentReceiver = std::function<bool(const char* data, std::size_t size)>;
using ContentReader = std::function<bool(const ContentReceiver& consume)>;

std::string_view reasonPhrase(int status);

struct HeadProblem {
  int status = 0;  // 0: none
  std::string why;
};

// Parses a request head, exactly as received up to and with its blank line, as strictly as RFC 9112
// asks of a server: every line ends in CRLF, a header name is a token directly followed by its colon,
// Content-Length is one number (a list of one repeated number is that number), Transfer-Encoding is
// chunked alone and never beside a length. Fills `request` when it is sound.
HeadProblem parseHead(std::string_view head, Request& request);

// Percent-decodes a path; "+" stays a plus sign.
std::string decodePath(std::string_view path);

// The body of one request as it arrives: a length, or chunks with their framing taken off.
class BodyDecoder {
 public:
  enum class State { more, done, malformed };
  static BodyDecoder ofLength(std::uint64_t length);
  static BodyDecoder ofChunks();

  // Takes what it can from the front of `in` (removing it) and appends the body's bytes to `out`,
  // at most `room` of them.
  State feed(std::string& in, std::string& out, std::size_t room);
  State state() const { return state_; }

 private:
  enum class Part { data, size, dataEnd, trailer };
  bool chunked_ = false;
  Part part_ = Part::data;
  std::uint64_t left_ = 0;  // of the length, or of the current chunk
  std::size_t trailerBytes_ = 0;
  State state_ = State::more;
};

// The head of an answer: status line, the answer's headers, its framing and whether the connection ends.
std::string responseHead(const Response& response, std::optional<std::uint64_t> length, bool closing);

}  // namespace web
