// The sandbox's reading of an upload: a Content-Type line, then the body, as any client may send.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/media_upload.h"
#include "sandbox/multipart.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Everything the parser reports, to compare one reading of a body with another.
struct Recorder : sandbox::PartSink {
  // Each part adds three entries: its head, its data gathered into the entry pushed after the
  // head, and "end"; the rebuild below takes part i's data from index 3i+1.
  std::vector<std::string> events;
  sandbox::PartVerdict partBegins(const sandbox::PartHead& head) override {
    events.push_back("begin " + head.name + "\n" + head.filename.value_or("-") + "\n" + head.contentType);
    events.emplace_back();
    return std::nullopt;
  }
  sandbox::PartVerdict partData(std::string_view bytes) override {
    // The parser must never hand over an empty piece of data.
    check(!bytes.empty());
    events.back().append(bytes);
    return std::nullopt;
  }
  sandbox::PartVerdict partEnds() override {
    events.push_back("end");
    return std::nullopt;
  }
};

struct Parse {
  bool ok;
  std::vector<std::string> events;
  // The framing the parser kept around the parts; it holds one more piece than there are parts.
  std::optional<std::vector<std::string>> framing;
};

Parse parse(std::string_view boundary, std::string_view body, std::size_t piece) {
  Recorder recorder;
  sandbox::MultipartParser parser(boundary, recorder, sandbox::MultipartParser::Framing::keep);
  bool ok = true;
  // Feeds the body in slices of piece bytes and stops at the first rejected slice; finish runs
  // only if every feed succeeded.
  for (std::size_t at = 0; at < body.size() && ok; at += piece) ok = parser.feed(body.substr(at, piece));
  ok = ok && parser.finish();
  // A failed parse must always leave an error message.
  check(ok || !parser.error().empty());
  return {ok, recorder.events, parser.framing()};
}

sandbox::MediaUploadReader::Status readUpload(std::string_view type, std::string_view body, sandbox::UploadCheck mode,
                                              std::size_t piece) {
  // One staging folder per process, named by its pid, built on the first call and reused
  // afterwards.
  static const auto staging =
      std::filesystem::temp_directory_path() / ("sandbox-multipart-fuzz-" + std::to_string(::getpid()));
  sandbox::MediaUploadReader reader(type, mode, staging);
  for (std::size_t at = 0; at < body.size() && reader.feed(body.substr(at, piece)); at += piece) {
  }
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view type = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);
  // The body's last byte chooses a slice size from 1 to 13, e.g. a last byte of 65 gives 1 + 65 %
  // 13 = 1, so the body is fed one byte at a time.
  const std::size_t piece = 1 + (body.empty() ? 0 : static_cast<unsigned char>(body.back()) % 13);

  if (auto boundary = sandbox::multipartBoundary(type)) {
    // A boundary must be 1 to 70 characters, as multipart allows.
    check(!boundary->empty() && boundary->size() <= 70);
    // However the body is cut into pieces, it reads the same.
    Parse whole = parse(*boundary, body, body.size() + 1);
    Parse cut = parse(*boundary, body, piece);
    check(whole.ok == cut.ok);
    check(whole.events == cut.events);
    // The framing and the parts' contents, put back together, are the body.
    if (whole.ok && whole.framing) {
      // With n parts the framing has n+1 pieces, so 2 parts give 3 framing pieces and 6 events.
      const std::size_t parts = whole.framing->size() - 1;
      check(whole.events.size() == 3 * parts);
      std::string rebuilt;
      // Interleaves framing piece i with part i's data, then ends with the last framing piece.
      for (std::size_t i = 0; i <= parts; ++i) {
        rebuilt += (*whole.framing)[i];
        if (i < parts) rebuilt += whole.events[3 * i + 1];
      }
      check(rebuilt == body);
    }
  }

  // What the plug-in's framing passes, any client's passes too.
  const auto strict = readUpload(type, body, sandbox::UploadCheck::strict, piece);
  const auto lenient = readUpload(type, body, sandbox::UploadCheck::lenient, piece);
  // Once the whole body is fed and finished, neither mode may still report reading.
  check(strict != sandbox::MediaUploadReader::Status::reading &&
        lenient != sandbox::MediaUploadReader::Status::reading);
  // Strict acceptance implies lenient acceptance, but not the reverse.
  if (strict == sandbox::MediaUploadReader::Status::ok) check(lenient == sandbox::MediaUploadReader::Status::ok);
  // The lenient status must not depend on how the body was cut.
  check(lenient == readUpload(type, body, sandbox::UploadCheck::lenient, body.size() + 1));
  return 0;
}
