/*
 * Reads the body of a media upload as it arrives and acts as the PartSink of a MultipartParser.
 * The parser cuts the body into parts and calls partBegins, partData and partEnds on this reader.
 * The file part is streamed into a StagedFile, and its size, first bytes and SHA-256 digest are
 * counted on the way; the text parts are collected up to a cap. finish() then checks that the
 * required parts are there, checks the framing in strict mode, checks the fields, and writes out
 * the digest. The first refusal sets the status, which no later step changes.
 */
#include "sandbox/media_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sandbox {
namespace {

// 64 KiB (65536 bytes) for each of portfolio_id and title, counted over all the chunks of that
// part.
constexpr std::size_t kMaxTextPart = 64 * 1024;
constexpr std::string_view kPluginTypePrefix = "multipart/form-data; boundary=";
constexpr std::string_view kPluginBoundaryPrefix = "Plinthmark-";

// Requires exactly 36 characters with hyphens at 8, 13, 18 and 23 and upper-case hex everywhere
// else, so a lower-case UUID fails.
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

enum class LineBreaks { refused, allowed };

// A text field of the plug-in is trimmed UTF-8. A title is a file's name, which may hold a line
// break inside; an identifier never does.
std::optional<std::string> checkPluginField(std::string_view name, std::string_view value, LineBreaks breaks) {
  // The checks run in this order and the first one that fails gives the message; for example an
  // empty value is reported as empty, not as untrimmed.
  if (value.empty()) return "The \"" + std::string(name) + "\" part is empty.";
  if (value.find('\0') != std::string_view::npos) return "The \"" + std::string(name) + "\" part contains a NUL byte.";
  if (breaks == LineBreaks::refused && value.find_first_of("\r\n") != std::string_view::npos)
    return "The \"" + std::string(name) + "\" part contains a line break.";
  if (!isValidUtf8(value)) return "The \"" + std::string(name) + "\" part is not UTF-8.";
  if (hasOuterWhitespace(value)) return "The \"" + std::string(name) + "\" part is not trimmed.";
  return std::nullopt;
}

// Bytes as a reader of an error message can see them: line ends and other controls escaped.
std::string visible(std::string_view bytes) {
  // A byte 0x01 becomes the four characters \x01, which fits hex[5] with its NUL; bytes from 0x80
  // up pass through unchanged.
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool isJpeg(std::string_view head) {
  // Fewer than three bytes never count as JPEG; fileHead_ holds at most three.
  return head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
         static_cast<unsigned char>(head[1]) == 0xD8 && static_cast<unsigned char>(head[2]) == 0xFF;
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)) {}

StagedFile::~StagedFile() {
  if (!kept_) ::unlink(path_.c_str());
}

bool StagedFile::write(std::string_view bytes) { return fd_ && common::writeAll(fd_.get(), bytes); }

bool StagedFile::close() { return fd_ && fd_.close(); }

MediaUploadReader::MediaUploadReader(std::string_view contentType, UploadCheck check, std::filesystem::path stagingPath)
    : check_(check), stagingPath_(std::move(stagingPath)) {
  // Strict mode compares the Content-Type byte for byte, case included, instead of parsing it as
  // lenient mode does through multipartBoundary.
  if (check_ == UploadCheck::strict) {
    if (contentType.substr(0, kPluginTypePrefix.size()) != kPluginTypePrefix) {
      refuse(Status::malformed, "Content-Type must be multipart/form-data with a boundary.");
      // Each refusal here returns before parser_ is made; feed and finish check status_ first, so
      // they never touch the null parser.
      return;
    }
    std::string_view boundary = contentType.substr(kPluginTypePrefix.size());
    if (boundary.substr(0, kPluginBoundaryPrefix.size()) != kPluginBoundaryPrefix ||
        !isUpperUuid(boundary.substr(kPluginBoundaryPrefix.size()))) {
      refuse(Status::malformed, "The multipart boundary must be \"Plinthmark-\" and an upper-case UUID.");
      return;
    }
    boundary_ = std::string(boundary);
  } else {
    auto boundary = multipartBoundary(contentType);
    if (!boundary) {
      refuse(Status::malformed, "Content-Type must be multipart/form-data with a boundary.");
      return;
    }
    boundary_ = *boundary;
  }
  PartSink& sink = *this;
  // Only strict mode asks the parser to record the framing, which checkFraming compares later.
  parser_ = std::make_unique<MultipartParser>(
      boundary_, sink, check_ == UploadCheck::strict ? MultipartParser::Framing::keep : MultipartParser::Framing::drop);
}

MediaUploadReader::~MediaUploadReader() { EVP_MD_CTX_free(digest_); }

MediaUploadReader::Status MediaUploadReader::refuse(Status status, std::string why) {
  // The first refusal wins: a later one changes neither the status nor the message.
  if (status_ == Status::reading || status_ == Status::ok) {
    status_ = status;
    error_ = std::move(why);
  }
  // Dropping the staged file removes it from disk, unless takeFile already handed it over.
  file_.reset();
  return status_;
}

bool MediaUploadReader::feed(std::string_view bytes) {
  if (status_ != Status::reading) return false;
  // A parser failure caused by the sink carries the sink's own status; for example a file over the
  // limit gives tooLarge rather than malformed.
  if (!parser_->feed(bytes)) refuse(sinkStatus_.value_or(Status::malformed), parser_->error());
  return status_ == Status::reading;
}

MediaUploadReader::Status MediaUploadReader::finish() {
  if (status_ != Status::reading) return status_;
  // Order matters: the structure is checked first, then required parts, then framing, then fields,
  // so the message names the most basic fault.
  if (!parser_->finish()) return refuse(Status::malformed, parser_->error());
  if (!seenFile_) return refuse(Status::malformed, "The body has no \"file\" part.");
  if (!seenPortfolio_) return refuse(Status::malformed, "The body has no \"portfolio_id\" part.");
  if (check_ == UploadCheck::strict)
    if (auto problem = checkFraming()) return refuse(Status::malformed, *problem);
  if (auto problem = checkFields()) return refuse(Status::malformed, *problem);
  // An empty title from a form is no title.
  if (upload_.title && upload_.title->empty()) upload_.title.reset();
  // seenFile_ being true means partBegins made file_, so it is not null here.
  if (!file_->close()) return refuse(Status::storageFailed, "The sandbox could not store the file.");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest_, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two lower-case hex digits per byte, so a byte 0xA3 gives "a3" and a 32-byte SHA-256 gives 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) {
    upload_.sha256.push_back(kHex[digest[i] >> 4]);
    upload_.sha256.push_back(kHex[digest[i] & 15]);
  }
  status_ = Status::ok;
  return status_;
}

PartVerdict MediaUploadReader::partBegins(const PartHead& head) {
  // Marks a part as seen and refuses it the second time.
  auto once = [&](bool& seen) -> PartVerdict {
    if (seen) return "The \"" + head.name + "\" part is repeated.";
    seen = true;
    return std::nullopt;
  };
  if (head.name == "file") {
    if (auto problem = once(seenFile_)) return problem;
    part_ = Part::file;
    rawFilename_ = head.rawFilename;
    // Strict mode keeps the filename as written between the quotes, escapes included; lenient mode
    // keeps it with the escapes undone.
    upload_.filename = check_ == UploadCheck::strict ? head.rawFilename.value_or("") : head.filename.value_or("");
    file_ = std::make_unique<StagedFile>(stagingPath_);
    digest_ = EVP_MD_CTX_new();
    if (!digest_ || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
      sinkStatus_ = Status::storageFailed;
      return "The sandbox could not hash the file.";
    }
  } else if (head.name == "portfolio_id") {
    if (auto problem = once(seenPortfolio_)) return problem;
    part_ = Part::portfolioId;
  } else if (head.name == "title") {
    // The title is repeated if it has already been emplaced, even when its first copy was empty.
    if (upload_.title) return "The \"title\" part is repeated.";
    upload_.title.emplace();
    part_ = Part::title;
  } else {
    // Parts with any other name are read and dropped.
    part_ = Part::ignored;
  }
  return std::nullopt;
}

PartVerdict MediaUploadReader::partData(std::string_view bytes) {
  auto text = [&](std::string& into, const char* name) -> PartVerdict {
    // The cap applies to the running total: after 60000 bytes, a chunk of 6000 more is refused.
    if (into.size() + bytes.size() > kMaxTextPart)
      return "The \"" + std::string(name) + "\" part is longer than " + std::to_string(kMaxTextPart) + " bytes.";
    into.append(bytes);
    return std::nullopt;
  };
  switch (part_) {
    case Part::file:
      // The limit is checked before anything is written, so the staged file never grows past it.
      if (upload_.fileSize + bytes.size() > kMaxMediaBytes) {
        sinkStatus_ = Status::tooLarge;
        return "File exceeds max image size of 50 MB.";
      }
      upload_.fileSize += bytes.size();
      // Collects the first three bytes across chunks: with chunks of 1 and 5 bytes, it takes 1
      // byte and then 2.
      if (fileHead_.size() < 3) fileHead_.append(bytes.substr(0, 3 - fileHead_.size()));
      if (!file_->write(bytes)) {
        sinkStatus_ = Status::storageFailed;
        return "The sandbox could not store the file.";
      }
      EVP_DigestUpdate(digest_, bytes.data(), bytes.size());
      return std::nullopt;
    case Part::portfolioId:
      return text(upload_.portfolioId, "portfolio_id");
    case Part::title:
      return text(*upload_.title, "title");
    case Part::none:
    case Part::ignored:
      return std::nullopt;
  }
  return std::nullopt;
}

PartVerdict MediaUploadReader::partEnds() {
  // Data arriving before the next part's headers would match none and be dropped.
  part_ = Part::none;
  return std::nullopt;
}

std::optional<std::string> MediaUploadReader::checkFraming() const {
  const auto& framing = parser_->framing();
  // A null record means the parser dropped it after the framing grew past its cap.
  if (!framing) return "The multipart framing is far longer than the plug-in's.";
  if (!rawFilename_) return "The first part must be \"file\" with a filename, as its only Content-Disposition.";
  const std::string b = boundary_;
  // Segment 0 runs from the first boundary to the end of the file part's headers; each later
  // segment follows a part's contents. A lenient-style "content-type" in lower case fails at
  // segment 0, at its first letter.
  std::vector<std::string> expected = {
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + *rawFilename_ +
          "\"\r\nContent-Type: image/jpeg\r\n\r\n",
      "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"portfolio_id\"\r\n\r\n"};
  if (upload_.title) expected.push_back("\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n");
  expected.push_back("\r\n--" + b + "--\r\n");
  // Compared as one text with each part's contents as a gap, to point at the first difference.
  const std::size_t segments = std::max(expected.size(), framing->size());
  for (std::size_t i = 0; i < segments; ++i) {
    std::string_view want = i < expected.size() ? std::string_view(expected[i]) : std::string_view();
    std::string_view got = i < framing->size() ? std::string_view((*framing)[i]) : std::string_view();
    // Skips a segment only when both sides have it and they are equal.
    if (want == got && i < expected.size() && i < framing->size()) continue;
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    constexpr std::size_t kShown = 48;
    return "The multipart body departs from the plug-in's framing " +
           (i == 0 ? std::string("before the first part's contents") : "after part " + std::to_string(i)) +
           ": expected \"" + visible(want.substr(at, kShown)) + "\", found \"" + visible(got.substr(at, kShown)) +
           "\".";
  }
  return std::nullopt;
}

std::optional<std::string> MediaUploadReader::checkFields() const {
  // An empty file is reported before the JPEG check, which would fail on it anyway.
  if (upload_.fileSize == 0) return "The \"file\" part is empty.";
  if (!isJpeg(fileHead_)) return "The \"file\" part is not a JPEG image.";
  if (check_ == UploadCheck::strict) {
    if (upload_.filename.empty()) return "The filename is empty.";
    if (upload_.filename.find('\0') != std::string::npos) return "The filename contains a NUL byte.";
    if (!isValidUtf8(upload_.filename)) return "The filename is not UTF-8.";
    if (auto problem = checkPluginField("portfolio_id", upload_.portfolioId, LineBreaks::refused)) return problem;
    if (upload_.title)
      if (auto problem = checkPluginField("title", *upload_.title, LineBreaks::allowed)) return problem;
    return std::nullopt;
  }
  // What any client may send, as long as it can be stored and shown again.
  if (!isValidUtf8(upload_.filename)) return "The filename is not UTF-8.";
  if (upload_.portfolioId.empty()) return "The \"portfolio_id\" part is empty.";
  if (!isValidUtf8(upload_.portfolioId)) return "The \"portfolio_id\" part is not UTF-8.";
  if (upload_.title && !isValidUtf8(*upload_.title)) return "The \"title\" part is not UTF-8.";
  return std::nullopt;
}

}  // namespace sandbox
