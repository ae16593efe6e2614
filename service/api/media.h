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

// The file a key was taken from: the version that was read and, for a small file, the bytes
// themselves, so that the upload sends what was hashed without reading the file again.
struct KeyedFile {
  FileVersion version;  // all zero when the file was written to while it was read
  std::optional<std::string> bytes;
};

namespace PlinthmarkAPI {

inline constexpr std::int64_t kMaxImageBytes = 50 * 1048576;
// A file up to this size is read once into memory, hashed and sent from there; a larger one is
// read twice, streamed for the key and again for the body.
inline constexpr std::int64_t kHeldFileBytes = 1048576;

// "c1-" + the first eight characters of `portfolioId` + "-" + 16 hex digits of the SHA-256 of the
// file's bytes (of no bytes when the file cannot be read). Never fails. `keyed`, when given, gets
// the file as it was read, for the upload to send the same version.
std::string idempotencyKey(const std::string& filePath, const std::string& portfolioId,
                           std::optional<KeyedFile>* keyed = nullptr);

// Throws PlinthmarkAPIError for an empty file or one over kMaxImageBytes.
void assertImageUnderLimit(std::int64_t byteCount);

// Uploads the file to the portfolio in one multipart POST, inside the bearer retry. With `keyed`
// (the file the key was taken from), a file that is not that version when the attempt starts, or
// that is written to while it is sent, fails the attempt before the body is whole, so that the
// service never keeps bytes under a key taken from other bytes. Bytes kept in `keyed` are sent from
// memory, in one piece with the framing.
PlinthmarkMediaCreateResponse createMedia(const std::string& filePath, const std::string& portfolioId,
                                          const std::optional<std::string>& title, const std::string& idempotencyKey,
                                          const std::optional<KeyedFile>& keyed = std::nullopt);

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
