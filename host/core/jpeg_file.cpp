#include "host/core/jpeg_file.h"

#include "common/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace host {
namespace {

constexpr std::size_t kHeaderRoom = 1024 * 1024;
constexpr std::size_t kFirstLook = 16 * 1024;
constexpr std::size_t kTailChunk = 64 * 1024;

// Reads up to `length` bytes at `offset`; fewer at the end of the file, none on an error.
std::string readAt(int fd, off_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t size = 0;
  while (size < length) {
    const ssize_t n = ::pread(fd, bytes.data() + size, length - size, offset + static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

// Where the image data begins (just past the first start-of-scan segment), when the header decodes:
// the start marker, then segments up to a frame header that gives the image's size and components,
// then more segments up to the scan. Three magic bytes alone do not make a photo.
// `scanFound` tells whether the start of the scan itself was within `head`.
std::optional<std::size_t> imageDataStart(const std::string& head, bool& scanFound) {
  scanFound = false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  const std::size_t size = head.size();
  if (size < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  bool framed = false;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (byte(at) != 0xFF) return std::nullopt;
    while (at + 1 < size && byte(at + 1) == 0xFF) ++at;  // fill bytes
    if (at + 4 > size) return std::nullopt;
    const unsigned char marker = byte(at + 1);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a segment
      at += 2;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9) return std::nullopt;
    const std::size_t length = (std::size_t{byte(at + 2)} << 8) | byte(at + 3);
    if (length < 2) return std::nullopt;
    // Past what was read: the end of the file tells whether the rest is there.
    if (at + 2 + length > size) return framed ? std::optional<std::size_t>(at) : std::nullopt;
    if (marker == 0xDA) {
      scanFound = framed;
      return framed ? std::optional<std::size_t>(at + 2 + length) : std::nullopt;
    }
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 8) return std::nullopt;
      const std::size_t width = (std::size_t{byte(at + 7)} << 8) | byte(at + 8);
      const std::size_t components = byte(at + 9);
      if (width == 0 || components < 1 || components > 4 || length != 8 + 3 * components) return std::nullopt;
      framed = true;
    }
    at += 2 + length;
  }
  return framed ? std::optional<std::size_t>(at) : std::nullopt;
}

// Whether an end-of-image marker follows the image data. Inside the data a 0xFF byte is always
// followed by 0x00 or a restart marker, so 0xFF 0xD9 there is the end; some cameras append more after
// it (a motion photo's video, padding), which is why the search goes back from the end of the file.
bool endsItsImage(int fd, off_t dataStart, off_t fileSize) {
  off_t end = fileSize;
  char following = 0;  // the byte just past the chunk, to find a marker split between two chunks
  bool haveFollowing = false;
  while (end > dataStart) {
    const off_t start = std::max(dataStart, end - static_cast<off_t>(kTailChunk));
    const std::string chunk = readAt(fd, start, static_cast<std::size_t>(end - start));
    if (chunk.size() != static_cast<std::size_t>(end - start)) return false;
    if (haveFollowing && !chunk.empty() && static_cast<unsigned char>(chunk.back()) == 0xFF &&
        static_cast<unsigned char>(following) == 0xD9) {
      return true;
    }
    for (std::size_t i = chunk.size(); i-- > 1;) {
      if (static_cast<unsigned char>(chunk[i]) == 0xD9 && static_cast<unsigned char>(chunk[i - 1]) == 0xFF) return true;
    }
    if (chunk.empty()) break;
    following = chunk.front();
    haveFollowing = true;
    end = start;
  }
  return false;
}

}  // namespace

JPEGFile checkJPEGFile(const std::filesystem::path& path) {
  // Not blocking: a named pipe given for a photo must not hang the check.
  const common::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return JPEGFile::notJPEG;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return JPEGFile::notJPEG;
  // Most headers end within the first pages; only one that does not is read up to the room allowed.
  const auto size = static_cast<std::size_t>(st.st_size);
  bool scanFound = false;
  const std::string head = readAt(fd, 0, std::min(kFirstLook, size));
  auto dataStart = imageDataStart(head, scanFound);
  if (!scanFound && size > kFirstLook) {
    dataStart = imageDataStart(readAt(fd, 0, std::min(kHeaderRoom, size)), scanFound);
  }
  if (!dataStart) return JPEGFile::notJPEG;
  // A small file is all in its head: its end is looked for there rather than read again.
  if (head.size() == size) {
    return std::string_view(head).substr(*dataStart).find("\xFF\xD9") != std::string_view::npos ? JPEGFile::whole
                                                                                                : JPEGFile::cutShort;
  }
  return endsItsImage(fd, static_cast<off_t>(*dataStart), st.st_size) ? JPEGFile::whole : JPEGFile::cutShort;
}

}  // namespace host
