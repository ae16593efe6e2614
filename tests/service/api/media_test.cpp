/*
 * Tests the media upload, from its separate pieces up to the whole request. The multipart framing
 * is compared byte for byte with golden files and then read back by a parser that shares no code
 * with the encoder. The file-name escaping, the size limit, the idempotency key and the decoding
 * of the create response are each checked on their own. The Upload tests send real requests to
 * CaptureServer, a loopback peer that records the raw bytes of every request and answers from
 * per-path scripts; they cover headers, refused inputs, service errors, token refresh, redirects,
 * and files that change between taking the key and sending.
 */
#include "service/api/media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "auth/oauth.h"
#include "common/file_descriptor.h"
#include "platform/defaults.h"
#include "platform/json.h"
#include "platform/url.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"
#include "support/read_file.h"
#include "support/temp_preferences.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Holds the golden bodies and the small photo they wrap.
const fs::path kFixtures = PLINTHMARK_SERVICE_FIXTURES;
// The golden fixture bodies are written with this boundary; each upload uses a fresh boundary,
// which is swapped for this one before comparing.
constexpr std::string_view kFixtureBoundary = "Plinthmark-00000000-0000-4000-8000-000000000000";
// The largest image accepted: 50 × 1,048,576 = 52,428,800 bytes, the 50 MB named in the messages.
constexpr std::int64_t kLimit = 52'428'800;

using testing_files::readFile;

void writeFile(const fs::path& path, std::string_view bytes) {
  // Binary and truncating, so the bytes go out exactly as given and an older, longer file leaves
  // no tail behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` zero bytes that takes no disk space.
void makeSparseFile(const fs::path& path, off_t size) {
  // ftruncate grows the new empty file to size without writing anything, so the 50 MB and 40 MB
  // cases cost no disk space; the descriptor closes when fd goes out of scope.
  const common::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not found again: with from "a" and to "aa", the text "a" becomes "aa" and the loop stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// A multipart/form-data reader written from the format's rules, sharing nothing with the encoder:
// it splits on CRLF "--" boundary, reads each part's header lines and takes quoted parameters up
// to the next double-quote mark, as a browser-compatible server does.

struct Part {
  // Every header line of the part with its CR removed, so tests can count them.
  std::vector<std::string> headerLines;
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;
  std::string content;
};

// The marker begins with "; ", so asking for name never matches inside filename=. The value ends
// at the first double quote with no unescaping, which is why a raw quote must not reach a file
// name; a missing or unterminated value gives nullopt.
std::optional<std::string> quotedParameter(const std::string& header, const std::string& parameter) {
  const std::string marker = "; " + parameter + "=\"";
  const auto at = header.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = header.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return header.substr(start, end - start);
}

std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string opening = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary;
  // Bytes before the first boundary line are reported as a failure, but parsing still goes on from
  // where that line should have ended.
  EXPECT_EQ(body.compare(0, opening.size(), opening), 0) << "preamble before the first boundary";
  std::size_t pos = opening.size();
  for (;;) {
    Part part;
    const auto headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) {
      ADD_FAILURE() << "part without the blank line after its headers";
      return parts;
    }
    std::istringstream lines(body.substr(pos, headersEnd - pos));
    for (std::string line; std::getline(lines, line);) {
      // getline splits on LF only, so the CR of each CRLF is dropped here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      part.headerLines.push_back(line);
      if (line.rfind("Content-Disposition: form-data", 0) == 0) {
        part.name = quotedParameter(line, "name").value_or("");
        part.filename = quotedParameter(line, "filename");
      } else if (line.rfind("Content-Type: ", 0) == 0) {
        part.contentType = line.substr(14);
      }
    }
    const auto contentStart = headersEnd + 4;
    // Only the whole delimiter (CRLF, then --, then the full boundary) ends a part, so content
    // that holds a shorter look-alike stays whole.
    const auto next = body.find(delimiter, contentStart);
    if (next == std::string::npos) {
      ADD_FAILURE() << "no closing delimiter";
      return parts;
    }
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(part));
    const auto after = next + delimiter.size();
    // A delimiter is followed either by -- and CRLF, which close the body with nothing allowed
    // after them, or by CRLF and the headers of the next part.
    if (body.compare(after, 4, "--\r\n") == 0) {
      EXPECT_EQ(after + 4, body.size()) << "epilogue after the closing delimiter";
      return parts;
    }
    EXPECT_EQ(body.compare(after, 2, "\r\n"), 0) << "delimiter not followed by CRLF";
    pos = after + 2;
  }
}

// ---------------------------------------------------------------------------------------------
// An HTTP/1.1 peer on 127.0.0.1 that records every request byte for byte (a parsing server would
// hide framing mistakes) and answers from a script per path. One request per connection.

class CaptureServer {
 public:
  // A request as it came off the wire; the method and target come from the first line only.
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool complete = false;  // the whole announced body arrived
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string location = {};  // sent as the Location header when not empty
  };

  // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
  // back; the serving thread starts last, once the listener is ready.
  CaptureServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // Shutting the listener down makes the blocked accept4 fail, which ends serve and lets join
  // return.
  ~CaptureServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The replies for a path are used in order; the last one stays and repeats for every later
  // request to that path.
  void script(const std::string& path, std::deque<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
  }

  // Runs once the headers of a request to `path` are in, before its body is read.
  void onHeaders(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onHeaders_ = std::move(hook);
  }

  // Waits until `count` requests to `path` have been handled (an aborted upload is handled once the
  // peer hangs up, which may be after the client has given up).
  std::vector<Request> awaitRequests(const std::string& path, std::size_t count) {
    std::unique_lock lock(mutex_);
    // handle notifies after recording each request, and the wait ends only once enough requests to
    // the path are in.
    handled_.wait(lock, [&] { return countOf(path) >= count; });
    return requestsTo(path);
  }

  // A copy taken under the lock, so a test can read it while the serving thread keeps recording.
  std::vector<Request> requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requestsTo(path);
  }

 private:
  std::size_t countOf(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : requests_) n += request.target == path;
    return n;
  }

  std::vector<Request> requestsTo(const std::string& path) const {
    std::vector<Request> found;
    for (const auto& request : requests_) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }

  void serve() {
    // Each connection is handled to its end before the next accept, so requests are recorded in
    // the order they were taken in.
    for (;;) {
      const common::FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;  // shut down
      handle(connection.get());
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[65536];
    std::size_t headersEnd;
    // Reads until the blank line that ends the head; a peer that hangs up first leaves nothing
    // recorded.
    while ((headersEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    std::istringstream head(data.substr(0, headersEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream requestLine(line);
    // Only the method and target are read from the request line; the version is not kept.
    requestLine >> request.method >> request.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Leading spaces are cut from each value, and a header name seen twice keeps its later
      // value.
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is copied under the lock and run outside it, because a hook that called back into
      // the server would otherwise block on the non-recursive mutex.
      hook = onHeaders_;
    }
    if (hook) hook();

    // Bytes after the head that arrived in the same reads are the start of the body.
    request.body = data.substr(headersEnd + 4);
    // A request without Content-Length counts as having an empty body.
    const auto length = request.headers.count("content-length") ? std::stoull(request.headers["content-length"]) : 0;
    while (request.body.size() < length) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      // A peer that hangs up early leaves the body short, and complete is then false.
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    request.complete = request.body.size() == length;

    // Paths with no script get 404 and an empty JSON object.
    Reply reply{404, "{}"};
    {
      std::lock_guard lock(mutex_);
      auto& script = scripts_[request.target];
      if (!script.empty()) {
        reply = script.front();
        if (script.size() > 1) script.pop_front();
      }
      // The request is recorded and the waiters are woken before any answer goes out, so
      // awaitRequests also sees uploads that were cut off.
      requests_.push_back(request);
      handled_.notify_all();
    }
    // A short body gets no answer; the connection closes when its descriptor goes out of scope in
    // serve.
    if (!request.complete) return;
    // Connection: close matches the single request per connection that this server takes.
    const std::string response =
        "HTTP/1.1 " + std::to_string(reply.status) +
        " Scripted\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
        (reply.location.empty() ? "" : "\r\nLocation: " + reply.location) + "\r\nConnection: close\r\n\r\n" +
        reply.body;
    ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
  }

  common::FileDescriptor listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable handled_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::function<void()> onHeaders_;
  std::vector<Request> requests_;
};

// ---------------------------------------------------------------------------------------------

struct FramingCase {
  const char* fixture;
  const char* fileName;
  std::optional<std::string> title;
};

// Both nullopt and a title made only of blanks (space, tab, CR, LF, ideographic space) must match
// the no-title fixture, so a blank title adds no part; the other cases check trimming, non-ASCII
// names and a quote in the name.
const FramingCase kFramingCases[] = {
    {"no_title.multipart", "tiny.jpg", std::nullopt},
    {"no_title.multipart", "tiny.jpg", std::string(" \t\r\n\u3000")},
    {"with_title.multipart", "tiny.jpg", std::string("  Sunset at the pier \n")},
    {"utf8_name.multipart", "Caf\u00e9 \u00c9t\u00e9 \u6771\u4eac.jpg",
     std::string("Caf\u00e9 \u00c9t\u00e9 \u6771\u4eac")},
    {"quote_name.multipart", "say \"cheese\".jpg", std::string("say \"cheese\"")},
};

TEST(MultipartFraming, MatchesTheGoldenBodiesByteForByte) {
  const std::string photo = readFile(kFixtures / "tiny.jpg");
  ASSERT_FALSE(photo.empty());
  for (const auto& c : kFramingCases) {
    // The photo goes between prefix and suffix, and together the three must equal the fixture file
    // byte for byte.
    const auto framing = PlinthmarkAPI::multipartFraming(kFixtureBoundary, c.fileName, "pf_123", c.title);
    EXPECT_EQ(framing.prefix + photo + framing.suffix, readFile(kFixtures / c.fixture)) << c.fixture;
  }
}

TEST(MultipartFraming, ParsesBackIntoTheSentParts) {
  const std::string photo = readFile(kFixtures / "tiny.jpg");  // holds CRLF "--Plinthmark-" itself
  // A boundary unlike the fixture one, so this test does not lean on that value.
  const std::string boundary = "Plinthmark-4E5B2C1A-0D3F-4A6B-9C7D-1E2F3A4B5C6D";
  // The name and title carry quotes, CR LF and non-ASCII text, to see what a reader that follows
  // the format rules actually gets back.
  const auto framing = PlinthmarkAPI::multipartFraming(boundary, "Caf\u00e9 \"x\"\r\n.jpg", "pf \u00e9",
                                                       std::string(" Title\r\nwith break "));
  const auto parts = parseMultipart(framing.prefix + photo + framing.suffix, boundary);
  // The parts come as file, portfolio_id, then title; only the file part has a Content-Type line
  // besides its Content-Disposition.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  // The quote and the CR LF in the name are percent-escaped, while the é stays as it is.
  EXPECT_EQ(parts[0].filename, "Caf\u00e9 %22x%22%0D%0A.jpg");
  EXPECT_EQ(parts[0].contentType, "image/jpeg");
  EXPECT_EQ(parts[0].headerLines.size(), 2u);
  EXPECT_EQ(parts[0].content, photo);
  EXPECT_EQ(parts[1].name, "portfolio_id");
  EXPECT_EQ(parts[1].filename, std::nullopt);
  EXPECT_EQ(parts[1].headerLines.size(), 1u);
  EXPECT_EQ(parts[1].content, "pf \u00e9");
  EXPECT_EQ(parts[2].name, "title");
  // The title loses its outer spaces but keeps the line break inside it.
  EXPECT_EQ(parts[2].content, "Title\r\nwith break");
}

TEST(MultipartFraming, NameAndTitleAreAlwaysValidUTF8) {
  const std::string boundary = "Plinthmark-4E5B2C1A-0D3F-4A6B-9C7D-1E2F3A4B5C6D";
  // Latin-1 bytes from an old file system, a lone continuation byte, a cut-off sequence.
  const auto framing =
      PlinthmarkAPI::multipartFraming(boundary, "caf\xe9 \x80.jpg", "pf", std::string("caf\xe9 \xe2\x82 ok \u00e9"));
  const auto parts = parseMultipart(framing.prefix + "x" + framing.suffix, boundary);
  ASSERT_EQ(parts.size(), 3u);
  // Each byte that is not part of a valid sequence becomes one U+FFFD, so the cut-off two-byte
  // sequence in the title turns into two, while the valid é at its end survives.
  EXPECT_EQ(parts[0].filename, "caf\uFFFD \uFFFD.jpg");
  EXPECT_EQ(parts[2].content, "caf\uFFFD \uFFFD\uFFFD ok \u00e9");
}

TEST(MultipartFraming, FileNameEscapesOnlyWhatCouldEndTheParameterOrHeader) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"a\"b.jpg", "a%22b.jpg"},
      {"a\rb\nc.jpg", "a%0Db%0Ac.jpg"},
      {"100% \u00fcber;name=x.jpg", "100% \u00fcber;name=x.jpg"},
      {"tab\there\\.jpg", "tab\there\\.jpg"},
  };
  // Only the quote, CR and LF are escaped; percent signs, semicolons, backslashes and tabs are
  // written unchanged.
  for (const auto& [name, written] : cases) EXPECT_EQ(PlinthmarkAPI::escapedFormFileName(name), written) << name;
}

TEST(SizeLimit, RefusesEmptyAndOversizedFilesWithTheirMessages) {
  const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
      {-1, "Empty file. [EMPTY_FILE]"},
      {0, "Empty file. [EMPTY_FILE]"},
      {1, std::nullopt},
      {kLimit, std::nullopt},
      {kLimit + 1,
       "File is 50.0 MB; max image size is 50 MB. Export a smaller JPEG or lower quality. [PAYLOAD_TOO_LARGE]"},
      {3 * kLimit / 2,
       "File is 75.0 MB; max image size is 50 MB. Export a smaller JPEG or lower quality. [PAYLOAD_TOO_LARGE]"},
  };
  // Sizes of zero or less count as empty, and the limit itself passes. Sizes are shown in
  // megabytes to one decimal: kLimit + 1 is 52,428,801 / 1,048,576 ≈ 50.000001 and shows as 50.0,
  // while 3 × kLimit / 2 = 78,643,200 shows as 75.0.
  for (const auto& [bytes, message] : cases) {
    try {
      PlinthmarkAPI::assertImageUnderLimit(bytes);
      EXPECT_FALSE(message.has_value()) << bytes << " was let through";
    } catch (const PlinthmarkAPIError& error) {
      // value_or gives a text that no message equals, so refusing a size that should pass also
      // fails here.
      EXPECT_EQ(error.message, message.value_or("(accepted)")) << bytes;
    }
  }
}

class IdempotencyKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the process id, so two test processes running at once do not share it;
    // TearDown removes it.
    dir_ = fs::temp_directory_path() / ("plinthmark-key-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(IdempotencyKey, DependsOnTheBytesAndTheFirstEightCharactersOnly) {
  writeFile(dir_ / "a.jpg", readFile(kFixtures / "tiny.jpg"));
  writeFile(dir_ / "renamed copy.jpg", readFile(kFixtures / "tiny.jpg"));
  std::string changed = readFile(kFixtures / "tiny.jpg");
  // Flipping one bit of byte 5 changes the content but not the size.
  changed[5] ^= 1;
  writeFile(dir_ / "changed.jpg", changed);

  // The key is c1-, the first eight characters of the portfolio, a dash and 16 hex digits;
  // "portfol1-alpha" and "portfol1-beta" both cut to "portfol1", and the file name plays no part,
  // so the renamed copy gets the same key.
  const auto key = PlinthmarkAPI::idempotencyKey((dir_ / "a.jpg").string(), "portfol1-alpha");
  EXPECT_EQ(key, "c1-portfol1-50dce5875c7a4efd");  // the first 8 bytes of sha256sum of the photo
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "renamed copy.jpg").string(), "portfol1-beta"), key);
  EXPECT_NE(PlinthmarkAPI::idempotencyKey((dir_ / "changed.jpg").string(), "portfol1-alpha"), key);
  // A portfolio shorter than eight characters is kept whole.
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "a.jpg").string(), "pf"), "c1-pf-50dce5875c7a4efd");
  // Untrimmed, exactly as given.
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "a.jpg").string(), " pf"), "c1- pf-50dce5875c7a4efd");
}

TEST_F(IdempotencyKey, UnreadableFileGivesTheKeyOfNoBytes) {
  const std::string emptyDigest = "e3b0c44298fc1c14";
  // A missing file and a folder both hash as zero bytes read, so neither one throws here.
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "missing.jpg").string(), "pf_1"), "c1-pf_1-" + emptyDigest);
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey(dir_.string(), "pf_1"), "c1-pf_1-" + emptyDigest);  // a folder
}

TEST_F(IdempotencyKey, CountsPortfolioCharactersNotBytes) {
  writeFile(dir_ / "a.jpg", readFile(kFixtures / "tiny.jpg"));
  // Ten thumbs with a skin tone (8 bytes each) and a flag (two code points): 8 characters kept.
  std::string portfolio;
  // Each thumb with its skin tone is two code points and 8 bytes but one character, and so is the
  // pair that makes the flag; eight characters end after the flag, where eight code points would
  // end after four thumbs and eight bytes after one.
  for (int i = 0; i < 7; ++i) portfolio += "\U0001F44D\U0001F3FD";
  portfolio += "\U0001F1EB\U0001F1F7";
  portfolio += "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD";
  std::string kept;
  for (int i = 0; i < 7; ++i) kept += "\U0001F44D\U0001F3FD";
  kept += "\U0001F1EB\U0001F1F7";
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "a.jpg").string(), portfolio), "c1-" + kept + "-50dce5875c7a4efd");
}

TEST_F(IdempotencyKey, HashesFilesLargerThanOneChunk) {
  // 3 MiB of zeros, whose sha256sum begins bbd05cf6097ac9b1.
  makeSparseFile(dir_ / "zeros.jpg", 3 * 1048576);
  // 3 × 1,048,576 zero bytes, which take more than one read to hash.
  EXPECT_EQ(PlinthmarkAPI::idempotencyKey((dir_ / "zeros.jpg").string(), "p"), "c1-p-bbd05cf6097ac9b1");
}

TEST(MediaCreateResponse, DecodesStrictlyByTheWireNames) {
  const auto full = PlinthmarkMediaCreateResponse::decode(nlohmann::json::parse(
      R"({"id":"m1","portfolio_id":"p1","portfolio_media_id":"pm1","portfolio_attach_error":"full",
          "portfolio_attach_code":"limit","extra":[1]})"));
  EXPECT_EQ(full.id, "m1");
  EXPECT_EQ(full.portfolioId, "p1");
  EXPECT_EQ(full.portfolioMediaId, "pm1");
  EXPECT_EQ(full.portfolioAttachError, "full");
  EXPECT_EQ(full.portfolioAttachCode, "limit");

  const auto bare = PlinthmarkMediaCreateResponse::decode(nlohmann::json::parse(R"({"id":"m2","portfolio_id":null})"));
  EXPECT_EQ(bare.id, "m2");
  EXPECT_FALSE(bare.portfolioId || bare.portfolioMediaId || bare.portfolioAttachError || bare.portfolioAttachCode);

  // Unknown keys are ignored and the optional fields may be null or missing, but id must be
  // present as a string and any present field of the wrong type throws; the camelCase key is
  // ignored, so that case throws because portfolio_attach_code is false, and a top-level array
  // throws too.
  for (const char* bad : {R"({"portfolio_id":"p"})", R"({"id":7})", R"({"id":"m","portfolio_media_id":3})",
                          R"({"id":"m","portfolioMediaId":"camel is ignored","portfolio_attach_code":false})", "[]"}) {
    EXPECT_THROW(PlinthmarkMediaCreateResponse::decode(nlohmann::json::parse(bad)), platform::json::DecodingError)
        << bad;
  }
}

// ---------------------------------------------------------------------------------------------

class Upload : public ::testing::Test {
 protected:
  // Preferences are made private once for the whole suite, before any test stores a token.
  static void SetUpTestSuite() { testing_prefs::usePrivatePreferences(); }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plinthmark-upload-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    PlinthmarkPrefs::clearOAuthTokens();
    // A token is kept for the service named when it is stored.
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse(server_.baseURL() + "/"));
    PlinthmarkPrefs::setPersonalAccessToken(std::string(kToken));
    // Every upload gets 201 unless a test scripts something else; the single reply repeats.
    server_.script("/api/v1/media", {{201, R"({"id":"media_1","portfolio_id":"pf_123"})"}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The body as the fixtures write it: the request's own boundary replaced by the fixtures' one.
  static std::string withFixtureBoundary(const CaptureServer::Request& request) {
    return replaceAll(request.body, boundaryOf(request), std::string(kFixtureBoundary));
  }
  static std::string boundaryOf(const CaptureServer::Request& request) {
    // at throws if the request had no Content-Type.
    const std::string& type = request.headers.at("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
  }

  static constexpr std::string_view kToken = "plmk_pat_media_test";
  CaptureServer server_;
  fs::path dir_;
};

// The same bytes whether they are streamed from the file or sent from the copy kept when the key
// was taken.
TEST_F(Upload, SendsTheGoldenBodyWithItsHeaders) {
  const std::string photo = readFile(kFixtures / "tiny.jpg");
  for (const bool keyedFirst : {false, true}) {
    for (const auto& c : kFramingCases) {
      SCOPED_TRACE(std::string(c.fixture) +
                   (keyedFirst ? ", sent from the bytes the key was taken from" : ", streamed"));
      const fs::path file = dir_ / c.fileName;
      writeFile(file, photo);
      const auto before = server_.requests("/api/v1/media").size();
      std::optional<KeyedFile> keyed;
      if (keyedFirst) {
        // With a KeyedFile filled in by idempotencyKey, the body comes from the bytes it kept;
        // without one, createMedia reads the file itself.
        PlinthmarkAPI::idempotencyKey(file.string(), "pf_123", &keyed);
        ASSERT_TRUE(keyed && keyed->bytes);
      }

      // The portfolio is passed with blanks around it, and the body must still match the fixture
      // written with pf_123, so the blanks are trimmed.
      const auto response =
          PlinthmarkAPI::createMedia(file.string(), " \n pf_123\t", c.title, "c1-pf_123-0123456789abcdef", keyed);

      EXPECT_EQ(response.id, "media_1");
      EXPECT_EQ(response.portfolioId, "pf_123");
      const auto requests = server_.requests("/api/v1/media");
      ASSERT_EQ(requests.size(), before + 1);
      const auto& request = requests.back();
      EXPECT_EQ(request.method, "POST");
      // A fresh boundary for each request: uppercase hex laid out like a version 4 UUID, with its
      // variant digit 8, 9, A or B.
      EXPECT_THAT(boundaryOf(request), MatchesRegex("Plinthmark-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                                    "[0-9A-F]{12}"));
      EXPECT_EQ(request.headers.at("idempotency-key"), "c1-pf_123-0123456789abcdef");
      EXPECT_EQ(request.headers.at("authorization"), "Bearer " + std::string(kToken));
      EXPECT_EQ(request.headers.at("accept"), "application/json");
      // A declared length that matches the body and no chunked encoding, so the whole size is
      // known before sending.
      EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
      EXPECT_EQ(request.headers.count("transfer-encoding"), 0u);
      EXPECT_EQ(withFixtureBoundary(request), readFile(kFixtures / c.fixture));
    }
  }
}

TEST_F(Upload, SendsAFileAtTheLimitAndRefusesOneByteMoreBeforeAnyRequest) {
  makeSparseFile(dir_ / "limit.jpg", kLimit);
  PlinthmarkAPI::createMedia((dir_ / "limit.jpg").string(), "pf_123", std::nullopt, "k");
  auto requests = server_.requests("/api/v1/media");
  ASSERT_EQ(requests.size(), 1u);
  // Two parts, because no title was given: the file and the portfolio id.
  const auto parts = parseMultipart(requests[0].body, boundaryOf(requests[0]));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].content.size(), static_cast<std::size_t>(kLimit));
  // The whole sparse file went out: kLimit bytes, every one of them zero.
  EXPECT_EQ(parts[0].content.find_first_not_of('\0'), std::string::npos);

  makeSparseFile(dir_ / "over.jpg", kLimit + 1);
  try {
    PlinthmarkAPI::createMedia((dir_ / "over.jpg").string(), "pf_123", std::nullopt, "k");
    ADD_FAILURE() << "an oversized file was sent";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_THAT(error.message, HasSubstr("File is 50.0 MB; max image size is 50 MB."));
  }
  // The oversized file was refused before any request, so the count stays at the one sent above.
  EXPECT_EQ(server_.requests("/api/v1/media").size(), 1u);
}

TEST_F(Upload, RefusesEmptyMissingAndFolderPathsWithoutARequest) {
  writeFile(dir_ / "empty.jpg", "");
  try {
    PlinthmarkAPI::createMedia((dir_ / "empty.jpg").string(), "pf_123", std::nullopt, "k");
    ADD_FAILURE() << "an empty file was sent";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "Empty file. [EMPTY_FILE]");
  }
  try {
    PlinthmarkAPI::createMedia((dir_ / "gone.jpg").string(), "pf_123", std::nullopt, "k");
    ADD_FAILURE() << "a missing file was sent";
  } catch (const FileReadError& error) {
    // The message puts typographic quotes around the base name only, not the full path, and a
    // missing file does not count as worth publishing again.
    EXPECT_STREQ(error.what(), "The file \u201Cgone.jpg\u201D couldn\u2019t be opened because there is no such file.");
    EXPECT_FALSE(PlinthmarkAPI::isRetryablePublishError(error.what()));
  }
  // A folder fails to read in the same way, again before any request.
  EXPECT_THROW(PlinthmarkAPI::createMedia(dir_.string(), "pf_123", std::nullopt, "k"), FileReadError);
  EXPECT_TRUE(server_.requests("/api/v1/media").empty());
}

TEST_F(Upload, BlankPortfolioIsRefusedBeforeAskingForAToken) {
  PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
  writeFile(dir_ / "a.jpg", "x");
  try {
    // With both a blank portfolio and no token, the portfolio message is the one that comes, so
    // the portfolio is checked first.
    PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), " \t\r\n", std::nullopt, "k");
    ADD_FAILURE();
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "Choose a portfolio before publishing.");
  }
  try {
    PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf_123", std::nullopt, "k");
    ADD_FAILURE();
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, PlinthmarkAPI::kNoCredentialMessage);
  }
  EXPECT_TRUE(server_.requests("/api/v1/media").empty());
}

TEST_F(Upload, KeyWithALineBreakCannotAddAHeader) {
  writeFile(dir_ / "a.jpg", "x");
  PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf", std::nullopt, "c1-a\r\nX-Forged: 1-0011");
  const auto requests = server_.requests("/api/v1/media");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("x-forged"), 0u);
  // CR and LF in the key are percent-escaped, so the forged line stays inside the idempotency-key
  // value.
  EXPECT_EQ(requests[0].headers.at("idempotency-key"), "c1-a%0D%0AX-Forged: 1-0011");
}

TEST_F(Upload, ServiceRepliesBecomeMessagesOrDecodingErrors) {
  writeFile(dir_ / "a.jpg", "x");
  const auto upload = [&] { return PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf", std::nullopt, "k"); };

  // Each script replaces the one before; a 413 whose body is not JSON still gives the size
  // message.
  server_.script("/api/v1/media", {{413, "<html>too big</html>"}});
  try {
    upload();
    ADD_FAILURE();
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, "File exceeds max image size of 50 MB. [PAYLOAD_TOO_LARGE]");
  }
  server_.script("/api/v1/media", {{503, R"({"error":"Try later","code":"idempotency_unavailable"})"}});
  try {
    upload();
    ADD_FAILURE();
  } catch (const PlinthmarkAPIError& error) {
    // A JSON error with a code becomes the error text followed by the code in brackets.
    EXPECT_EQ(error.message, "Try later [idempotency_unavailable]");
  }
  server_.script("/api/v1/media", {{200, R"({"portfolio_id":"pf"})"}});
  // A success reply without an id fails to decode rather than passing.
  EXPECT_THROW(upload(), platform::json::DecodingError);
}

TEST_F(Upload, RetryAfterARefreshedTokenSendsANewBoundaryAndTheSameKey) {
  PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
  // With no personal token, the stale OAuth token is the bearer, and the token endpoint is
  // scripted to hand out the fresh one.
  PlinthmarkOAuth::shared().storeTokenResponse(R"({"access_token":"stale","refresh_token":"r1","expires_in":3600})");
  server_.script("/api/v1/media", {{401, R"({"error":"expired"})"}, {201, R"({"id":"media_2"})"}});
  server_.script("/api/oauth/token", {{200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":3600})"}});
  writeFile(dir_ / "a.jpg", readFile(kFixtures / "tiny.jpg"));

  const auto response = PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf_123", std::string("a"), "c1-key");

  EXPECT_EQ(response.id, "media_2");
  const auto requests = server_.requests("/api/v1/media");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer stale");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer fresh");
  // Each attempt builds its body anew with a new boundary; once the boundaries are swapped out,
  // both bodies match, and the key is the same on both.
  EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
  EXPECT_EQ(requests[0].headers.at("idempotency-key"), "c1-key");
  EXPECT_EQ(requests[1].headers.at("idempotency-key"), "c1-key");
  EXPECT_EQ(withFixtureBoundary(requests[0]), withFixtureBoundary(requests[1]));
  // Clears the OAuth session so it does not carry into later tests, which share the suite's
  // preferences.
  PlinthmarkPrefs::clearOAuthTokens();
}

TEST_F(Upload, ARedirectWithinTheServiceSendsTheWholeBodyAgain) {
  writeFile(dir_ / "a.jpg", readFile(kFixtures / "tiny.jpg"));
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    const std::string moved = "/api/v1/moved-" + std::to_string(status);
    // A relative Location on the same server counts as within the service.
    server_.script("/api/v1/media", {{status, "", moved}});
    server_.script(moved, {{201, R"({"id":"media_3"})"}});
    // The media path keeps the requests of earlier rounds, so this round's first request is found
    // by its index.
    const auto before = server_.requests("/api/v1/media").size();

    EXPECT_EQ(PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf_123", std::string("a"), "c1-key").id,
              "media_3");
    const auto first = server_.requests("/api/v1/media").at(before);
    const auto second = server_.requests(moved).at(0);
    EXPECT_EQ(second.method, "POST");
    EXPECT_TRUE(second.complete);
    // A 307 or 308 repeats the method and the full body, with the same authorization and key.
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.headers.at("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(second.headers.at("idempotency-key"), "c1-key");
  }
}

TEST_F(Upload, ARedirectElsewhereIsRefusedAsFinal) {
  CaptureServer elsewhere;
  // Another port on the same host counts as elsewhere.
  server_.script("/api/v1/media", {{307, "", elsewhere.baseURL() + "/api/v1/media"}});
  writeFile(dir_ / "a.jpg", "x");
  try {
    PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf", std::nullopt, "k");
    ADD_FAILURE() << "the redirect was followed";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, PlinthmarkAPI::kRedirectRefusedMessage);
    EXPECT_FALSE(PlinthmarkAPI::isRetryablePublishError(error.message));
  }
  // Not one request reached the other server.
  EXPECT_TRUE(elsewhere.requests("/api/v1/media").empty());
}

// Every hop of a 307 sends the whole photo again: a loop must end after a few, as a failure that
// publishing again cannot mend.
TEST_F(Upload, ARedirectLoopSendsThePhotoAFewTimesThenFailsAsFinal) {
  // Fifty scripted redirects back to the same path, more than the client follows.
  server_.script("/api/v1/media", std::deque<CaptureServer::Reply>(50, {307, "", "/api/v1/media"}));
  writeFile(dir_ / "a.jpg", readFile(kFixtures / "tiny.jpg"));
  try {
    PlinthmarkAPI::createMedia((dir_ / "a.jpg").string(), "pf", std::nullopt, "k");
    ADD_FAILURE() << "the loop ended in a success";
  } catch (const PlinthmarkAPIError& error) {
    EXPECT_EQ(error.message, PlinthmarkAPI::kTooManyRedirectsMessage);
    EXPECT_FALSE(PlinthmarkAPI::isRetryablePublishError(error.message));
  }
  const auto sent = server_.requests("/api/v1/media");
  // Five requests, each carrying the whole body, before the client gives up.
  EXPECT_EQ(sent.size(), 5u);
  for (const auto& request : sent) EXPECT_TRUE(request.complete);
  // An empty script sends any later request to this path the default 404.
  server_.script("/api/v1/media", {});
}

// The server changes the file once the request's headers are in. The body is far larger than
// what the loopback socket buffers can hold, so the upload is still reading the file then.
TEST_F(Upload, FileThatChangesSizeWhileSendingFailsTheAttempt) {
  constexpr off_t kSize = 40 * 1048576;
  const fs::path file = dir_ / "growing.jpg";
  // Shrinking to 1,024 bytes and growing by one byte must both fail; the hook takes the new size
  // by value and the file by reference.
  const std::pair<const char*, off_t> changes[] = {{"shrinks", 1024}, {"grows", kSize + 1}};
  for (const auto& [what, newSize] : changes) {
    SCOPED_TRACE(what);
    makeSparseFile(file, kSize);
    // The hook runs on the server thread once the head is in, and truncate with a larger size
    // grows the file.
    server_.onHeaders([&file, size = newSize] { ASSERT_EQ(::truncate(file.c_str(), size), 0); });
    const auto before = server_.requests("/api/v1/media").size();
    try {
      PlinthmarkAPI::createMedia(file.string(), "pf", std::nullopt, "k");
      ADD_FAILURE() << "the upload went through";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message,
                "The file \u201Cgrowing.jpg\u201D changed while it was being uploaded. Publish it again "
                "once it is complete.");
    }
    // Waits for the cut-off request to be recorded.
    const auto requests = server_.awaitRequests("/api/v1/media", before + 1);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_FALSE(requests.back().complete) << "a whole body was sent for a file that changed";
  }
  // Clears the hook so later uploads run without it.
  server_.onHeaders(nullptr);
}

// The key is taken from one version of the file; the body must be that version, whole, or not sent
// whole at all: a service keeping other bytes under that key would hold a photo nobody published.
// A small file is kept in memory from the read for its key, a large one is read again to be sent:
// both refuse a file changed in between.
TEST_F(Upload, AFileWrittenToAfterItsKeyWasTakenIsNeverSentWhole) {
  const fs::path file = dir_ / "saving.jpg";
  // Keeps the same file and size but changes its first bytes.
  const auto rewriteInPlace = [&file] {
    const common::FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "NEW", 3, 0), 3);
  };
  // A new file of the same size, all zeros like the original, so only its identity and times
  // differ from the original, not its bytes.
  const auto replaceByRename = [&] {
    const fs::path other = dir_ / "other.jpg";
    makeSparseFile(other, static_cast<off_t>(fs::file_size(file)));
    fs::rename(other, file);
  };
  constexpr off_t kLarge = 40 * 1048576;
  constexpr off_t kSmall = 4096;
  // The small file must fit in what is held in memory and the large one must not, so both paths
  // are covered.
  static_assert(kSmall <= PlinthmarkAPI::kHeldFileBytes && kLarge > PlinthmarkAPI::kHeldFileBytes);
  const struct Case {
    const char* name;
    off_t size;
    std::function<void()> change;
    bool beforeTheUpload;  // between the key and the upload; otherwise while the body is sent
  } cases[] = {{"small, rewritten in place between the key and the upload", kSmall, rewriteInPlace, true},
               {"small, replaced by another file between the key and the upload", kSmall, replaceByRename, true},
               {"large, rewritten in place between the key and the upload", kLarge, rewriteInPlace, true},
               {"large, replaced by another file between the key and the upload", kLarge, replaceByRename, true},
               {"large, rewritten in place, the same size, while it is sent", kLarge, rewriteInPlace, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeSparseFile(file, c.size);
    // Saved a while ago: a write within the clock tick of the last one must still change its time.
    const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), anHourAgo, 0), 0);
    std::optional<KeyedFile> keyed;
    const std::string key = PlinthmarkAPI::idempotencyKey(file.string(), "pf", &keyed);
    ASSERT_TRUE(keyed);
    // Bytes are kept in memory only for the small file.
    EXPECT_EQ(keyed->bytes.has_value(), c.size == kSmall);
    if (c.beforeTheUpload) c.change();
    // A change made during sending runs from the hook; an empty function clears the previous
    // case's hook.
    server_.onHeaders(c.beforeTheUpload ? std::function<void()>() : c.change);
    const auto before = server_.requests("/api/v1/media").size();
    try {
      PlinthmarkAPI::createMedia(file.string(), "pf", std::nullopt, key, keyed);
      ADD_FAILURE() << "the upload went through";
    } catch (const PlinthmarkAPIError& error) {
      EXPECT_EQ(error.message,
                "The file \u201Csaving.jpg\u201D changed while it was being uploaded. Publish it again "
                "once it is complete.");
    }
    if (c.beforeTheUpload) {
      EXPECT_EQ(server_.requests("/api/v1/media").size(), before) << "nothing is sent for another version";
      continue;
    }
    const auto requests = server_.awaitRequests("/api/v1/media", before + 1);
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_FALSE(requests.back().complete) << "a whole body was sent for a file written to meanwhile";
  }
  server_.onHeaders(nullptr);

  // Left alone, the version the key was taken from is sent whole.
  for (const off_t size : {kSmall, kLarge}) {
    // A fresh file each round, with its key taken just before the upload and nothing changed in
    // between.
    makeSparseFile(file, size);
    std::optional<KeyedFile> keyed;
    const std::string key = PlinthmarkAPI::idempotencyKey(file.string(), "pf", &keyed);
    EXPECT_NO_THROW(PlinthmarkAPI::createMedia(file.string(), "pf", std::nullopt, key, keyed)) << size;
    const auto sent = server_.requests("/api/v1/media").back();
    ASSERT_TRUE(sent.complete);
    const auto parts = parseMultipart(sent.body, boundaryOf(sent));
    ASSERT_FALSE(parts.empty());
    // The first part is the file: size bytes, all zero.
    EXPECT_EQ(parts[0].content, std::string(static_cast<std::size_t>(size), '\0')) << size;
  }
}

}  // namespace
