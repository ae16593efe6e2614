#include "service/api/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/file_descriptor.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "service/api/bearer_retry.h"
#include "service/core/contract.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/transport.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::size_t kHashChunk = 256 * 1024;

// The name a person knows the file by: its last path component.
std::string displayName(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names "dir", as a file URL would
  return p.filename().string();
}

enum class FileOperation { open, read };

std::string fileErrorText(const std::string& path, int errorNumber, FileOperation operation) {
  const std::string quoted = "\u201C" + displayName(path) + "\u201D";
  if (operation == FileOperation::read) return "The file " + quoted + " couldn\u2019t be read.";
  switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
      return "The file " + quoted + " couldn\u2019t be opened because there is no such file.";
    case EACCES:
    case EPERM:
      return "The file " + quoted + " couldn\u2019t be opened because you don\u2019t have permission to view it.";
    default:
      return "The file " + quoted + " couldn\u2019t be opened.";
  }
}

using common::FileDescriptor;

FileVersion versionOf(const struct stat& info) {
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

std::optional<FileVersion> versionOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return versionOf(info);
}

// A folder or a device has no contents to send as a photo.
void requireRegularFile(const std::string& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) throw FileReadError(path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
}

// Opens a regular file for reading and reports its size and version, or throws FileReadError.
FileDescriptor openRegularFile(const std::string& path, std::uint64_t& size, FileVersion& version) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileReadError(path, errno);
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileReadError(path, errno);
  requireRegularFile(path, info);
  size = static_cast<std::uint64_t>(info.st_size);
  version = versionOf(info);
  return file;
}

ssize_t readSome(int fd, char* buffer, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The request body, produced piece by piece while it is sent: the framing's prefix, the file's
// bytes straight from the open file, the suffix. The file must stay the size it had when the
// Content-Length was announced; anything else aborts the attempt rather than send a malformed body.
// With `version`, the file must also not be written to until its last byte is read: that byte is
// held back until the file is seen unchanged, so that bytes half old, half new never make a whole body.
class StreamedBody {
 public:
  StreamedBody(std::string path, FileDescriptor file, std::uint64_t fileSize, PlinthmarkAPI::MultipartFraming framing,
               std::optional<FileVersion> version)
      : path_(std::move(path)),
        file_(std::move(file)),
        fileSize_(fileSize),
        framing_(std::move(framing)),
        version_(version) {}

  std::uint64_t length() const { return framing_.prefix.size() + fileSize_ + framing_.suffix.size(); }

  std::size_t read(char* buffer, std::size_t capacity) {
    try {
      return readUnchecked(buffer, capacity);
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

  // Back to the first byte, for a redirect that asks for the same request again.
  void rewind() {
    if (::lseek(file_.get(), 0, SEEK_SET) != 0) throw FileReadError(path_, errno, FileReadError::Phase::read);
    prefixSent_ = 0;
    fileSent_ = 0;
    suffixSent_ = 0;
  }

  // Why the body stopped, when it was the body's doing and not the network's.
  std::exception_ptr failure() const { return failure_; }

 private:
  std::size_t readUnchecked(char* buffer, std::size_t capacity) {
    if (prefixSent_ < framing_.prefix.size()) return copyFrom(framing_.prefix, prefixSent_, buffer, capacity);
    if (fileSent_ < fileSize_) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, fileSize_ - fileSent_));
      const ssize_t n = readSome(file_.get(), buffer, wanted);
      if (n < 0) throw FileReadError(path_, errno, FileReadError::Phase::read);
      if (n == 0) throw changedWhileSending();
      fileSent_ += static_cast<std::uint64_t>(n);
      if (fileSent_ == fileSize_) {
        char extra;
        const ssize_t more = readSome(file_.get(), &extra, 1);
        if (more < 0) throw FileReadError(path_, errno, FileReadError::Phase::read);
        if (more > 0) throw changedWhileSending();
        if (version_ && versionOf(file_.get()) != version_) throw changedWhileSending();
      }
      return static_cast<std::size_t>(n);
    }
    return copyFrom(framing_.suffix, suffixSent_, buffer, capacity);
  }

  static std::size_t copyFrom(const std::string& source, std::size_t& sent, char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, source.size() - sent);
    std::memcpy(buffer, source.data() + sent, n);
    sent += n;
    return n;
  }

  PlinthmarkAPIError changedWhileSending() const {
    return PlinthmarkAPIError("The file \u201C" + displayName(path_) +
                              "\u201D changed while it was being uploaded. Publish it again once it is complete.");
  }

  std::string path_;
  FileDescriptor file_;
  std::uint64_t fileSize_;
  PlinthmarkAPI::MultipartFraming framing_;
  std::size_t prefixSent_ = 0;
  std::uint64_t fileSent_ = 0;
  std::size_t suffixSent_ = 0;
  std::optional<FileVersion> version_;
  std::exception_ptr failure_;
};

// A header value may not carry a line break or NUL: it would end the header and start another.
std::string headerSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

PlinthmarkAPIError changedSinceKeyed(const std::string& path) {
  return PlinthmarkAPIError("The file \u201C" + displayName(path) +
                            "\u201D changed while it was being uploaded. Publish it again once it is complete.");
}

PlinthmarkMediaCreateResponse uploadAttempt(const std::string& filePath, const std::string& portfolioId,
                                            const std::optional<std::string>& title, const std::string& key,
                                            const std::optional<KeyedFile>& keyed, const std::string& bearerToken) {
  // A fresh boundary per attempt, so a retry never reuses framing the service may have seen.
  const std::string boundary = "Plinthmark-" + platform::crypto::uuidString();
  auto framing = PlinthmarkAPI::multipartFraming(boundary, displayName(filePath), portfolioId, title);
  auto request = PlinthmarkAPI::apiRequest("POST", PlinthmarkContract::kMediaPath, bearerToken);
  request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
  request.setValue(headerSafe(key), "Idempotency-Key");

  std::shared_ptr<StreamedBody> body;
  if (keyed && keyed->bytes) {
    // The bytes the key was taken from, still those of the file as it is named now (a file written
    // to or put in its place since is refused, as one opened again would be), sent in one piece.
    struct stat info {};
    if (::stat(filePath.c_str(), &info) != 0) throw FileReadError(filePath, errno);
    requireRegularFile(filePath, info);
    PlinthmarkAPI::assertImageUnderLimit(static_cast<std::int64_t>(info.st_size));
    if (versionOf(info) != keyed->version) throw changedSinceKeyed(filePath);
    request.body.reserve(framing.prefix.size() + keyed->bytes->size() + framing.suffix.size());
    request.body.append(framing.prefix).append(*keyed->bytes).append(framing.suffix);
  } else {
    std::uint64_t fileSize = 0;
    FileVersion opened;
    auto file = openRegularFile(filePath, fileSize, opened);
    PlinthmarkAPI::assertImageUnderLimit(static_cast<std::int64_t>(fileSize));
    if (keyed && opened != keyed->version) throw changedSinceKeyed(filePath);
    body = std::make_shared<StreamedBody>(filePath, std::move(file), fileSize, std::move(framing),
                                          keyed ? std::optional<FileVersion>(opened) : std::nullopt);
    request.bodyLength = body->length();
    request.bodyReader = [body](char* buffer, std::size_t capacity) { return body->read(buffer, capacity); };
    request.bodyRewind = [body] { body->rewind(); };
  }

  std::pair<std::string, platform::URLResponse> reply;
  try {
    reply = PlinthmarkAPI::syncData(PlinthmarkAPI::uploadSession(), request);
  } catch (...) {
    // The transport words every abort as a network failure; a problem with the file is reported as itself.
    if (const auto failure = body ? body->failure() : nullptr) std::rethrow_exception(failure);
    throw;
  }
  if (const auto failure = body ? body->failure() : nullptr) std::rethrow_exception(failure);
  return PlinthmarkAPI::decodeReply(reply.first, reply.second, &PlinthmarkMediaCreateResponse::decode);
}

// Reads the whole of a file of `size` bytes. Nothing when it could not be read, or was not that size
// when it was: a file written to meanwhile stands for no one version.
std::optional<std::string> readWhole(int fd, std::size_t size) {
  // One byte more than expected: getting it means the file grew. A short read of a regular file
  // is its end; a file grown since shows in its version, looked at again before it is sent.
  std::string bytes(size + 1, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = readSome(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace

FileReadError::FileReadError(const std::string& path, int errorNumber, Phase phase)
    : std::runtime_error(
          fileErrorText(path, errorNumber, phase == Phase::open ? FileOperation::open : FileOperation::read)),
      errorNumber_(errorNumber) {}

PlinthmarkMediaCreateResponse PlinthmarkMediaCreateResponse::decode(const nlohmann::json& json) {
  namespace j = platform::json;
  j::requireObject(json, "PlinthmarkMediaCreateResponse");
  PlinthmarkMediaCreateResponse response;
  response.id = j::requiredString(json, "id");
  response.portfolioId = j::optionalString(json, "portfolio_id");
  response.portfolioMediaId = j::optionalString(json, "portfolio_media_id");
  response.portfolioAttachError = j::optionalString(json, "portfolio_attach_error");
  response.portfolioAttachCode = j::optionalString(json, "portfolio_attach_code");
  return response;
}

namespace PlinthmarkAPI {

std::string idempotencyKey(const std::string& filePath, const std::string& portfolioId,
                           std::optional<KeyedFile>* keyed) {
  // An unreadable file still gets a key (that of no bytes): the upload then reports the read error.
  platform::crypto::Digest digest = platform::crypto::sha256("");
  int fd;
  do {
    fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kHeldFileBytes) {
    FileDescriptor file(fd);
    auto bytes = readWhole(fd, static_cast<std::size_t>(info.st_size));
    // A read that fails part-way counts as no bytes at all, as a whole-file read would.
    if (bytes) digest = platform::crypto::sha256(*bytes);
    if (keyed) *keyed = bytes ? KeyedFile{versionOf(info), std::move(bytes)} : KeyedFile{};
  } else if (fd >= 0) {
    FileDescriptor file(fd);
    std::optional<FileVersion> hashed = keyed ? versionOf(fd) : std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::crypto::SHA256 hash;
    std::vector<char> buffer(kHashChunk);
    bool readable = true;
    for (;;) {
      const ssize_t n = readSome(fd, buffer.data(), buffer.size());
      if (n < 0) {
        readable = false;
        break;
      }
      if (n == 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // A read that fails part-way counts as no bytes at all, as a whole-file read would.
    if (readable) digest = hash.finish();
    // Written to while it was hashed: the key stands for no one version of it.
    if (hashed && (!readable || versionOf(fd) != *hashed)) hashed = FileVersion{};
    if (hashed) *keyed = KeyedFile{*hashed, std::nullopt};
  }
  return "c1-" + platform::unicode::characterPrefix(portfolioId, 8) + "-" + platform::crypto::hex(digest.data(), 8);
}

void assertImageUnderLimit(std::int64_t byteCount) {
  if (byteCount < 1) throw PlinthmarkAPIError("Empty file. [EMPTY_FILE]");
  if (byteCount > kMaxImageBytes) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "File is %.1f MB; max image size is %d MB. Export a smaller JPEG or lower quality. "
                  "[PAYLOAD_TOO_LARGE]",
                  static_cast<double>(byteCount) / 1048576.0, 50);
    throw PlinthmarkAPIError(text);
  }
}

std::string escapedFormFileName(std::string_view fileName) {
  std::string out;
  out.reserve(fileName.size());
  for (const char c : fileName) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MultipartFraming multipartFraming(std::string_view boundary, std::string_view fileName, std::string_view portfolioId,
                                  const std::optional<std::string>& title) {
  const std::string delimiter = "--" + std::string(boundary);
  MultipartFraming framing;
  auto& prefix = framing.prefix;
  prefix.append(delimiter).append(kCRLF);
  prefix.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escapedFormFileName(platform::unicode::replacingInvalidUTF8(fileName)))
      .append("\"")
      .append(kCRLF);
  prefix.append("Content-Type: image/jpeg").append(kCRLF).append(kCRLF);

  auto& suffix = framing.suffix;
  suffix.append(kCRLF);
  suffix.append(delimiter).append(kCRLF);
  suffix.append("Content-Disposition: form-data; name=\"portfolio_id\"").append(kCRLF).append(kCRLF);
  suffix.append(portfolioId).append(kCRLF);
  // A name from the file system may be any bytes; the service reads UTF-8 only.
  const std::string trimmedTitle =
      title ? platform::unicode::replacingInvalidUTF8(platform::unicode::trim(*title)) : std::string();
  if (!trimmedTitle.empty()) {
    suffix.append(delimiter).append(kCRLF);
    suffix.append("Content-Disposition: form-data; name=\"title\"").append(kCRLF).append(kCRLF);
    suffix.append(trimmedTitle).append(kCRLF);
  }
  suffix.append(delimiter).append("--").append(kCRLF);
  return framing;
}

PlinthmarkMediaCreateResponse createMedia(const std::string& filePath, const std::string& portfolioId,
                                          const std::optional<std::string>& title, const std::string& idempotencyKey,
                                          const std::optional<KeyedFile>& keyed) {
  const std::string portfolio = platform::unicode::trim(portfolioId);
  if (portfolio.empty()) throw PlinthmarkAPIError(std::string(kChoosePortfolioMessage));
  return withBearerRetry([&](const std::string& bearerToken) {
    return uploadAttempt(filePath, portfolio, title, idempotencyKey, keyed, bearerToken);
  });
}

}  // namespace PlinthmarkAPI
