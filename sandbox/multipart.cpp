/*
 * Parses multipart/form-data. multipartBoundary takes the boundary from a Content-Type, and
 * MultipartParser is a state machine that can be fed the body in chunks of any size. The parser
 * looks for the delimiter CRLF "--" boundary with memmem and holds back any tail that could be the
 * start of one. It passes each part's header block to parsePartHeaders and then calls the sink's
 * partBegins, partData and partEnds. When asked, it records every byte outside part contents, as
 * one segment per gap. Calls go feed, then more feeds, then finish, and the first failure stops
 * all later work.
 */
#include "sandbox/multipart.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace sandbox {
namespace {

// Only space and tab count; the CR and LF of a line end never do.
bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The HTTP token characters: letters, digits and these punctuation marks.
bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// ASCII-only lower-casing; bytes from 0x80 up are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

struct ParamValue {
  // For filename="a\"b", raw is a\"b and decoded is a"b; for "C:\dir" both keep the backslash.
  std::string raw;      // as written (between the quotes for a quoted value)
  std::string decoded;  // with the backslash escapes undone
};
using Parameters = std::vector<std::pair<std::string, ParamValue>>;

// The "; name=value" list after a type, names lower-cased. Backslash escapes only a quote or a
// backslash, so that a Windows path sent unescaped keeps its backslashes.
std::optional<std::string> parseParameters(std::string_view s, Parameters& out) {
  // The list must begin with a semicolon; this returns nullopt on success and otherwise a message.
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isSpace(s[i])) ++i;
  };
  while (true) {
    skipSpace();
    if (i == s.size()) return std::nullopt;
    if (s[i] != ';') return "Parameters must be separated by semicolons.";
    ++i;
    skipSpace();
    if (i == s.size()) return std::nullopt;  // a trailing semicolon is harmless
    std::size_t eq = s.find('=', i);
    // The name is whatever lies before the next '=', so "a;b=c" gives the name "a;b", which then
    // fails the token check.
    if (eq == std::string_view::npos) return "A parameter has no value.";
    std::string_view name = trim(s.substr(i, eq - i));
    if (!isToken(name)) return "A parameter name is not a token.";
    i = eq + 1;
    skipSpace();
    ParamValue value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash before any other character is kept as an ordinary byte.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          value.raw.append(s.substr(i, 2));
          value.decoded.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        value.raw.push_back(c);
        value.decoded.push_back(c);
        ++i;
      }
      if (!closed) return "A quoted parameter is not closed.";
    } else {
      std::size_t start = i;
      while (i < s.size() && s[i] != ';' && !isSpace(s[i])) ++i;
      value.raw = value.decoded = std::string(s.substr(start, i - start));
      if (value.raw.empty()) return "A parameter has an empty value.";
    }
    std::string key = lower(name);
    // Duplicates are found after lower-casing, so "Name" and "name" clash.
    for (const auto& [k, v] : out)
      if (k == key) return "The parameter \"" + key + "\" is repeated.";
    out.emplace_back(std::move(key), std::move(value));
  }
}

const ParamValue* findParameter(const Parameters& params, std::string_view name) {
  // A linear search; names are stored in lower case, so callers pass them in lower case.
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

bool isBoundaryChar(char c) {
  // The characters a multipart boundary may use, space included.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::optional<std::string> parseContentDisposition(std::string_view value, PartHead& out) {
  std::size_t semicolon = value.find(';');
  std::string_view type = trim(value.substr(0, semicolon));
  // The disposition type is compared without regard to case, so "Form-Data" is accepted.
  if (lower(type) != "form-data") return "A part's Content-Disposition must be form-data.";
  Parameters params;
  if (semicolon != std::string_view::npos)
    if (auto problem = parseParameters(value.substr(semicolon), params)) return problem;
  const ParamValue* name = findParameter(params, "name");
  if (!name) return "A part's Content-Disposition has no name.";
  out.name = name->decoded;
  if (const ParamValue* filename = findParameter(params, "filename")) {
    // Both forms are kept: strict checks compare the raw one with the framing, and lenient mode
    // stores the decoded one.
    out.rawFilename = filename->raw;
    out.filename = filename->decoded;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  std::size_t semicolon = contentType.find(';');
  if (lower(trim(contentType.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
  Parameters params;
  // parseParameters returns a message on error, so any truthy result here means a bad list and no
  // boundary.
  if (semicolon == std::string_view::npos || parseParameters(contentType.substr(semicolon), params))
    return std::nullopt;
  const ParamValue* boundary = findParameter(params, "boundary");
  if (!boundary) return std::nullopt;
  const std::string& b = boundary->decoded;
  // 1 to 70 boundary characters, not ending in a space, as multipart boundaries must be.
  if (b.empty() || b.size() > 70 || b.back() == ' ' || !std::all_of(b.begin(), b.end(), isBoundaryChar))
    return std::nullopt;
  return b;
}

std::optional<std::string> parsePartHeaders(std::string_view block, PartHead& out) {
  // Resets out first, so a header block without a filename never carries over an earlier part's
  // filename.
  out = PartHead{};
  bool disposition = false, type = false;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find("\r\n", start);
    std::string_view line = block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? block.size() : end + 2;
    // Refuses continuation lines starting with whitespace and empty lines inside the block.
    if (line.empty() || isSpace(line.front())) return "A part has a folded or empty header line.";
    // A lone CR, LF or NUL inside a line is refused; the three-character view is needed so that
    // the NUL is included.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return "A part header line contains a stray line break.";
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "A part header line has no colon.";
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return "A part header name is not a token.";
    std::string_view value = trim(line.substr(colon + 1));
    std::string key = lower(name);
    if (key == "content-disposition") {
      if (disposition) return "A part has two Content-Disposition headers.";
      disposition = true;
      if (auto problem = parseContentDisposition(value, out)) return problem;
    } else if (key == "content-type") {
      if (type) return "A part has two Content-Type headers.";
      type = true;
      // Any other header is read for its syntax and then ignored.
      out.contentType = std::string(value);
    }
  }
  if (!disposition) return "A part has no Content-Disposition.";
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string_view boundary, PartSink& sink, Framing framing)
    : delimiter_("\r\n--" + std::string(boundary)), sink_(sink), pending_("\r\n"), skipFraming_(2) {
  // The body is read as if it began with a line end, so that its first boundary line is a delimiter
  // like the others.
  if (framing == Framing::keep) framing_.emplace(1);
}

bool MultipartParser::fail(std::string why) {
  // Keeps the first error message; a later failure only clears the buffers again.
  if (state_ != State::failed) error_ = std::move(why);
  state_ = State::failed;
  pending_.clear();
  headerBlock_.clear();
  return false;
}

void MultipartParser::keep(std::string_view bytes) {
  // The first kept bytes are the artificial line end; after those two are used up, skipping stops
  // for good.
  std::size_t skipped = std::min(skipFraming_, bytes.size());
  skipFraming_ -= skipped;
  bytes.remove_prefix(skipped);
  if (!framing_ || bytes.empty()) return;
  framingSize_ += bytes.size();
  // Past the cap the whole record is dropped, not cut short; checkFraming then reports this.
  if (framingSize_ > kMaxFraming) {
    framing_.reset();
    return;
  }
  framing_->back().append(bytes);
}

bool MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::failed) return false;
  pending_.append(bytes);
  // Runs the state machine until it needs more bytes, ends, or fails.
  while (step()) {
  }
  return state_ != State::failed;
}

bool MultipartParser::finish() {
  if (state_ == State::failed) return false;
  if (state_ == State::preamble) return fail("The body has no boundary line.");
  // A body must reach its closing boundary; stopping inside a part or its headers fails.
  if (state_ != State::epilogue) return fail("The body ends before its closing boundary.");
  return true;
}

// Consumes what it can of pending_; true when it should be called again.
bool MultipartParser::step() {
  // memmem is used because the body may hold NUL bytes, which would cut short a string search.
  auto findDelimiter = [&]() -> std::size_t {
    const void* at = ::memmem(pending_.data(), pending_.size(), delimiter_.data(), delimiter_.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - pending_.data()) : std::string::npos;
  };
  // How many pending bytes cannot be the start of a delimiter still arriving.
  auto settled = [&] { return pending_.size() < delimiter_.size() ? 0 : pending_.size() - (delimiter_.size() - 1); };

  switch (state_) {
    case State::preamble:
    case State::content: {
      // Bytes before a delimiter go to the sink inside a part, but to the framing record in the
      // preamble.
      const bool inContent = state_ == State::content;
      std::size_t at = findDelimiter();
      // Example: with a 10-byte delimiter and 25 pending bytes that hold no match, 16 bytes are
      // passed on and the last 9 are kept.
      std::size_t take = at == std::string::npos ? settled() : at;
      if (take > 0) {
        std::string_view bytes(pending_.data(), take);
        if (inContent) {
          if (auto problem = sink_.partData(bytes)) return fail(*problem);
        } else {
          keep(bytes);
        }
      }
      if (at == std::string::npos) {
        pending_.erase(0, take);
        return false;
      }
      // The delimiter itself belongs to the framing; the line end it starts with belongs to no
      // part's contents.
      keep(delimiter_);
      pending_.erase(0, at + delimiter_.size());
      if (inContent)
        if (auto problem = sink_.partEnds()) return fail(*problem);
      state_ = State::afterBoundary;
      return true;
    }
    case State::afterBoundary:
      // Two bytes are needed to tell the closing "--" from a line end or padding.
      if (pending_.size() < 2) return false;
      if (pending_.compare(0, 2, "--") == 0) {
        keep("--");
        pending_.erase(0, 2);
        state_ = State::epilogue;
        return true;
      }
      state_ = State::padding;
      return true;
    case State::padding: {
      std::size_t spaces = 0;
      while (spaces < pending_.size() && isSpace(pending_[spaces])) ++spaces;
      keep(std::string_view(pending_.data(), spaces));
      pending_.erase(0, spaces);
      if (pending_.size() < 2) return false;
      if (pending_.compare(0, 2, "\r\n") != 0) return fail("A boundary line is followed by other text.");
      keep("\r\n");
      pending_.erase(0, 2);
      // Read as if preceded by a line end, so that a part without headers ends its block at once.
      headerBlock_ = "\r\n";
      state_ = State::headers;
      return true;
    }
    case State::headers: {
      // Searching again from three bytes back finds a blank line split across chunks without
      // rescanning the whole block.
      std::size_t from = headerBlock_.size() < 3 ? 0 : headerBlock_.size() - 3;
      headerBlock_.append(pending_);
      pending_.clear();
      std::size_t end = headerBlock_.find("\r\n\r\n", from);
      // The 2 subtracted bytes are the artificial line end at the front, so only the real header
      // bytes count against the limit.
      if ((end == std::string::npos ? headerBlock_.size() : end) - 2 > kMaxHeaderBlock)
        return fail("A part's headers are too long.");
      if (end == std::string::npos) return false;
      // Whatever follows the blank line is the start of the part's contents, so it goes back to
      // pending_.
      pending_ = headerBlock_.substr(end + 4);
      // Records the header lines together with their closing blank line, but not the artificial
      // line end in front.
      keep(std::string_view(headerBlock_).substr(2, end + 2));
      PartHead head;
      auto problem = parsePartHeaders(std::string_view(headerBlock_).substr(2, end < 2 ? 0 : end - 2), head);
      headerBlock_.clear();
      if (problem) return fail(*problem);
      if (auto refused = sink_.partBegins(head)) return fail(*refused);
      // A new segment begins, to hold the framing that follows this part's contents.
      if (framing_) framing_->emplace_back();
      state_ = State::content;
      return true;
    }
    case State::epilogue:
      // Anything after the closing boundary is recorded for strict checks and otherwise ignored.
      keep(pending_);
      pending_.clear();
      return false;
    case State::failed:
      return false;
  }
  return false;
}

}  // namespace sandbox
