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

namespace PlinthmarkAPI {

inline constexpr std::int64_t kMaxImageBytes = 50 * 1048576;

// "c1-" + the first eight characters of `portfolioId` + "-" + 16 hex digits of the SHA-256 of the
// file's bytes (of no bytes when the file cannot be read). Never fails.
std::string idempotencyKey(const std::string& filePath, const std::string& portfolioId);

// Throws PlinthmarkAPIError for an empty file or one over kMaxImageBytes.
void assertImageUnderLimit(std::int64_t byteCount);

// Uploads the file to the portfolio in one multipart POST, inside the bearer retry.
PlinthmarkMediaCreateResponse createMedia(const std::string& filePath, const std::string& portfolioId,
                                          const std::optional<std::string>& title, const std::string& idempotencyKey);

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
