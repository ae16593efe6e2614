// multipart/form-data read as it arrives, so that a part of any size passes through without being
// held: the parser finds the boundaries and the part headers, and hands each part's bytes on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The boundary of a "multipart/form-data" Content-Type (any parameter order, quoted or not), or
// nothing when the type is another or the boundary is missing or not one a sender may use.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct PartHead {
  std::string name;
  // As written between the quotes, and with its backslash escapes undone.
  std::optional<std::string> rawFilename;
  std::optional<std::string> filename;
  std::string contentType;  // empty when the part declares none
};

// Parses the header block of a part (the lines after its boundary, without the blank line).
std::optional<std::string> parsePartHeaders(std::string_view block, PartHead& out);

// What the reader of the parts says to each event: nothing to go on, or why the body is refused.
using PartVerdict = std::optional<std::string>;

class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual PartVerdict partBegins(const PartHead& head) = 0;
  virtual PartVerdict partData(std::string_view bytes) = 0;
  virtual PartVerdict partEnds() = 0;
};

class MultipartParser {
 public:
  // Bounds on what is held while parsing: one header block, and the framing kept for inspection.
  static constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
  static constexpr std::size_t kMaxFraming = 64 * 1024;

  enum class Framing { drop, keep };

  MultipartParser(std::string_view boundary, PartSink& sink, Framing framing = Framing::drop);

  // False once the body is refused; error() says why. Further bytes are then ignored.
  bool feed(std::string_view bytes);
  // The body has ended: false unless it was closed by the final boundary.
  bool finish();
  const std::string& error() const { return error_; }

  // With Framing::keep, every byte of the body outside the parts' contents: framing()[i] runs up to
  // the contents of part i, and the last entry from the end of the last part to the end of the body.
  // Nothing when it outgrew kMaxFraming.
  const std::optional<std::vector<std::string>>& framing() const { return framing_; }

 private:
  enum class State { preamble, afterBoundary, padding, headers, content, epilogue, failed };

  bool fail(std::string why);
  void keep(std::string_view bytes);
  bool step();

  std::string delimiter_;  // CRLF "--" boundary
  std::function<const char*(const char*, const char*)> search_;
  PartSink& sink_;
  State state_ = State::preamble;
  std::string pending_;      // bytes received and not yet consumed
  std::size_t skipFraming_;  // the virtual CRLF before the first boundary is not part of the body
  std::string headerBlock_;
  std::optional<std::vector<std::string>> framing_;
  std::size_t framingSize_ = 0;
  std::string error_;
};

}  // namespace sandbox
