// Publishing one rendered photo: the idempotency key, the size check and the multipart upload.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The service's answer to an upload.
struct PlinthmarkMediaCreateResponse {
  std::string id;
  std::optional<std::string> portfolioId;
  std::optional<std::string> portfolioMediaId;
  std::optional<std::string> portfolioAttachError;
  std::optional<std::string> portfolioAttachCode;

  // Strict: "id" is required, the others may be missing or null, any other type throws DecodingError.
  static PlinthmarkMediaCreateResponse decode(const nlohmann::json& json);
};

// A file that could not be read, worded like the platform's own file errors.
class FileReadError : public std::runtime_error {
 public:
  enum class Phase { open, read };
  FileReadError(const std::string& path, int errorNumber, Phase phase = Phase::open);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// One version of a file: writing to it changes its size or its times (the change time even when
// the writer puts the modification time back), and a file put in its place is another inode.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

namespace PlinthmarkAPI {

inline constexpr std::int64_t kMaxImageBytes = 50 * 1048576;

// "c1-" + the first eight characters of `portfolioId` + "-" + 16 hex digits of the SHA-256 of the
// file's bytes (of no bytes when the file cannot be read). Never fails. `hashed`, when given, gets
// the version of the file that was read, for the upload to send the same one.
std::string idempotencyKey(const std::string& filePath, const std::string& portfolioId,
                           std::optional<FileVersion>* hashed = nullptr);

// Throws PlinthmarkAPIError for an empty file or one over kMaxImageBytes.
void assertImageUnderLimit(std::int64_t byteCount);

// Uploads the file to the portfolio in one multipart POST, inside the bearer retry. With `keyed`
// (the version the key was taken from), a file that is not that version when it is opened, or that
// is written to while it is sent, fails the attempt before the body is whole, so that the service
// never keeps bytes under a key taken from other bytes.
PlinthmarkMediaCreateResponse createMedia(const std::string& filePath, const std::string& portfolioId,
                                          const std::optional<std::string>& title, const std::string& idempotencyKey,
                                          const std::optional<FileVersion>& keyed = std::nullopt);

// The multipart body around the file's bytes: `prefix`, the bytes, `suffix`.
struct MultipartFraming {
  std::string prefix;
  std::string suffix;
};

// `portfolioId` goes in as given (callers trim it); `title` is trimmed here and its part left out
// when nothing remains.
MultipartFraming multipartFraming(std::string_view boundary, std::string_view fileName, std::string_view portfolioId,
                                  const std::optional<std::string>& title);

// A file name made safe for the quoted filename parameter: '"', CR and LF as %22, %0D and %0A.
std::string escapedFormFileName(std::string_view fileName);

}  // namespace PlinthmarkAPI
