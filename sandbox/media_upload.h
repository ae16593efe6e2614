// The body of POST /api/v1/media, read as it arrives: the file part goes straight to a staged file
// beside the media, with its size and digest counted on the way, and the text parts are kept.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_descriptor.h"
#include "sandbox/multipart.h"
#include "sandbox/wire.h"

namespace sandbox {

// Room for the framing and the text parts around a file at the limit.
inline constexpr std::uint64_t kMaxUploadBody = kMaxMediaBytes + 64 * 1024;

// Lenient: any well-formed upload, as a service takes from browsers and curl. Strict: exactly the
// body the plug-in must send, byte for byte outside the file's contents, so its mistakes show.
enum class UploadCheck { lenient, strict };

// A file being written; removed when dropped unless it was kept.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  bool write(std::string_view bytes);
  bool close();
  const std::filesystem::path& path() const { return path_; }
  // Leaves the file where it is: its new owner moves or removes it.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  common::FileDescriptor fd_;
  bool kept_ = false;
};

struct MediaUpload {
  std::string filename;
  std::string portfolioId;
  std::optional<std::string> title;
  std::uint64_t fileSize = 0;
  std::string sha256;  // lower-case hex of the file
};

class MediaUploadReader : private PartSink {
 public:
  enum class Status { reading, ok, malformed, tooLarge, storageFailed };

  // The file is written to `stagingPath` once the file part begins.
  MediaUploadReader(std::string_view contentType, UploadCheck check, std::filesystem::path stagingPath);
  ~MediaUploadReader() override;

  // False once the body is refused; status() and error() say why.
  bool feed(std::string_view bytes);
  // The body has ended; the status is then final.
  Status finish();

  Status status() const { return status_; }
  const std::string& error() const { return error_; }
  const MediaUpload& upload() const { return upload_; }
  // The staged file of an accepted upload, handed over to its new owner.
  std::unique_ptr<StagedFile> takeFile() { return std::move(file_); }

 private:
  enum class Part { none, file, portfolioId, title, ignored };

  PartVerdict partBegins(const PartHead& head) override;
  PartVerdict partData(std::string_view bytes) override;
  PartVerdict partEnds() override;

  Status refuse(Status status, std::string why);
  std::optional<std::string> checkFraming() const;
  std::optional<std::string> checkFields() const;

  UploadCheck check_;
  std::filesystem::path stagingPath_;
  std::string boundary_;
  std::unique_ptr<MultipartParser> parser_;
  Status status_ = Status::reading;
  std::optional<Status> sinkStatus_;  // why the sink stopped the parser, when not for the framing
  std::string error_;

  Part part_ = Part::none;
  bool seenFile_ = false, seenPortfolio_ = false;
  std::optional<std::string> rawFilename_;
  std::string fileHead_;  // the first bytes of the file, to tell a JPEG
  std::unique_ptr<StagedFile> file_;
  EVP_MD_CTX* digest_ = nullptr;
  MediaUpload upload_;
};

}  // namespace sandbox
