// Runs the real plinthmark-sandbox binary as a child process for a test, and small helpers to
// speak to it the way the plug-in does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_descriptor.h"
#include "support/temp_folder.h"

namespace sandbox_test {

inline std::string sandboxBinary() { return PLINTHMARK_SANDBOX_PATH; }

using TempDir = testing_support::TempFolder;

// Runs a program (looked up on PATH) and returns what it printed on stdout, or throws when it fails.
inline std::string runCommand(std::vector<std::string> all) {
  // The pipe is close-on-exec so the child's copy of the read end goes away at exec; dup2 onto
  // stdout makes a new descriptor without that flag, so the program keeps its stdout.
  auto out = common::Pipe::open(O_CLOEXEC);
  if (!out) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.write.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    // execvp needs mutable char pointers; the strings in `all` stay alive because the child either
    // replaces itself or exits right after.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent must close its write end, or the read loop below would never see end-of-file while
  // a writer is still open and would block forever.
  out.write.reset();
  std::string text;
  char buf[4096];
  // Stops when read returns 0 (the child's stdout closed, usually at exit) or -1 on an error.
  for (ssize_t n; (n = ::read(out.read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be started exits 127 from the child, so it lands here as a failure
  // too, as does being killed by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(all[0] + " failed");
  return text;
}

// Runs `plinthmark-sandbox <args>` and returns what it printed on stdout.
inline std::string runSandboxCommand(const std::vector<std::string>& args) {
  std::vector<std::string> all = {sandboxBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return runCommand(std::move(all));
}

// A plain TCP connection, for requests that no HTTP client library would send.
class RawConnection {
 public:
  // Connects only to the loopback address; the port is narrowed to 16 bits before htons.
  explicit RawConnection(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty descriptor means socket() itself failed; if connect fails the throw still closes
    // fd_ because the member is already constructed.
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the sandbox");
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process; a
    // short write is reported as false and not retried.
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes its side; a bound only against a hung test.
  std::string receiveAll(int timeoutMs = 60000) {
    std::string text;
    char buf[4096];
    pollfd p{fd_.get(), POLLIN, 0};
    // Each poll restarts the timeout, so it bounds silence between chunks, not the total time; a
    // timeout or a poll error ends the loop and returns whatever arrived.
    while (::poll(&p, 1, timeoutMs) == 1) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // recv returns 0 when the server closes its side in order.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  int fd() const { return fd_.get(); }
  // True while the server has neither closed nor sent anything.
  bool openAndQuiet() {
    pollfd p{fd_.get(), POLLIN, 0};
    // A zero timeout returns at once; a closed peer reads as readable (end-of-file), so it also
    // yields false.
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  common::FileDescriptor fd_;
};

// Starts `serve` on a port the sandbox picks itself, reads the announced URL, admin token and, for
// https with its own authority, a CA file from its stdout, and sends stderr to a log file that the
// destructor scans.
class SandboxProcess {
 public:
  explicit SandboxProcess(std::vector<std::string> extraArgs = {}, std::filesystem::path dataDir = {}) {
    // The default data folder sits inside this object's temporary folder.
    dataDir_ = dataDir.empty() ? temp_.path() / "data" : dataDir;
    logPath_ = temp_.path() / "stderr.log";
    auto out = common::Pipe::open(O_CLOEXEC);
    if (!out) throw std::runtime_error("pipe failed");
    common::FileDescriptor err(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out.write.get(), STDOUT_FILENO);
      ::dup2(err.get(), STDERR_FILENO);
      const char* tsan = std::getenv("TSAN_OPTIONS");
      // The suppressions file is appended to whatever TSAN_OPTIONS the test inherited, and only in
      // the child, so the test's own environment is untouched.
      std::string tsanOptions = std::string(tsan ? tsan : "") + " suppressions=" PLINTHMARK_SANDBOX_TSAN_SUPPRESSIONS;
      ::setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);
      // `--port 0` lets the sandbox choose a free port, which it reports in the URL on its first
      // line.
      std::vector<std::string> args = {sandboxBinary(), "serve", "--port", "0", "--data", dataDir_.string()};
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // With the parent's copies closed, a child that dies before announcing itself makes readLine
    // see end-of-file and return empty instead of blocking.
    out.write.reset();
    err.reset();
    // release hands the read end to the FILE, which fclose in the destructor then closes exactly
    // once.
    stdout_ = ::fdopen(out.read.release(), "r");
    baseUrl_ = readLine();
    std::string second = readLine();
    const std::string prefix = "admin-token ";
    const bool tls = baseUrl_.rfind("https://127.0.0.1:", 0) == 0;
    if ((!tls && baseUrl_.rfind("http://127.0.0.1:", 0) != 0) || second.rfind(prefix, 0) != 0)
      throw std::runtime_error("the sandbox did not announce itself: " + baseUrl_);
    adminToken_ = second.substr(prefix.size());
    // An authority of its own is named on the third line; a certificate it was given is not.
    const bool given = std::find(extraArgs.begin(), extraArgs.end(), "--tls-cert") != extraArgs.end();
    if (tls && !given) {
      const std::string third = readLine();
      if (third.rfind("ca-file ", 0) != 0) throw std::runtime_error("the sandbox named no authority: " + third);
      // 8 is the length of "ca-file ".
      trustFile_ = third.substr(8);
    }
  }

  // A sandbox that crashed, failed to stop cleanly or met a sanitizer fails the test that ran it.
  ~SandboxProcess() {
    // pid_ is -1 once stop() has run, so a test that stopped the sandbox itself is not signalled
    // or waited for again here.
    if (pid_ > 0) {
      int status = stop();
      if (status != 0) ADD_FAILURE() << "the sandbox exited with status " << status;
    }
    // The log is scanned whether or not the test stopped the sandbox first.
    if (log().find("Sanitizer") != std::string::npos) ADD_FAILURE() << "sanitizer report from the sandbox:\n" << log();
    if (stdout_) std::fclose(stdout_);
  }

  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  // Sends SIGTERM and returns the exit status (-1 when it did not exit normally).
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A clean shutdown on SIGTERM is expected to give 0; death by a signal maps to -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& baseUrl() const { return baseUrl_; }
  pid_t pid() const { return pid_; }
  int port() const { return std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1)); }
  const std::string& adminToken() const { return adminToken_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  std::string log() const {
    // Rereads the whole stderr log on each call; a missing file gives an empty string.
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The authority a client must trust to reach it over https (its own, or one a test gave it).
  const std::string& trustFile() const { return trustFile_; }
  // Replaces any authority read from the third announcement line.
  void trust(std::string authorityFile) { trustFile_ = std::move(authorityFile); }

  httplib::Client client() const {
    // A fresh client on each call; the certificate path is set only when a trust file is known.
    httplib::Client c(baseUrl_);
    c.set_read_timeout(60, 0);
    if (!trustFile_.empty()) c.set_ca_cert_path(trustFile_.c_str());
    return c;
  }

  httplib::Headers adminHeaders() const { return {{"Authorization", "Bearer " + adminToken_}}; }

  nlohmann::json admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto c = client();
    // Any method other than "GET" is sent as POST, and a null body is sent as an empty string that
    // is still labelled as JSON.
    httplib::Result r = method == "GET"
                            ? c.Get(path, adminHeaders())
                            : c.Post(path, adminHeaders(), body.is_null() ? "" : body.dump(), "application/json");
    // A transport failure or any status other than 200 throws; a body that is not valid JSON makes
    // parse throw.
    if (!r || r->status != 200) throw std::runtime_error("admin call failed: " + path);
    return nlohmann::json::parse(r->body);
  }

  std::string createPersonalAccessToken() {
    // Uses the same data folder as the running server, so the token is one this server accepts.
    std::string out = runSandboxCommand({"token", "create", "--data", dataDir_.string()});
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
  }

 private:
  std::string readLine() {
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n = ::getline(&line, &cap, stdout_);
    // getline returns -1 at end-of-file or on error, which yields an empty string; the buffer it
    // allocated is freed either way.
    std::string text = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
    std::free(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TempDir temp_;
  std::filesystem::path dataDir_;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::string baseUrl_;
  std::string adminToken_;
  std::string trustFile_;
};

inline std::vector<unsigned char> sha256(const std::string& data) {
  // 32 bytes is the SHA-256 digest size; the returned length is not checked.
  std::vector<unsigned char> digest(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// Writes two lowercase hex digits per byte for the first `count` bytes, e.g. 0xAB becomes "ab";
// count must not exceed bytes.size().
inline std::string hexOf(const std::vector<unsigned char>& bytes, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::string base64url(const std::vector<unsigned char>& bytes) {
  // EVP_EncodeBlock writes four characters per three-byte group plus a terminating NUL, hence the
  // +1; e.g. 5 bytes reserve 9, get 8 characters, and lose one '=' below, leaving 7.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  // Maps the standard alphabet to the URL-safe one before the padding is stripped.
  for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// The idempotency key the plug-in derives for a file and a portfolio (ASCII identifiers).
inline std::string idempotencyKey(const std::string& file, const std::string& portfolioId) {
  // e.g. a portfolio id "abcdef0123" gives "c1-abcdef01-" plus 16 hex digits from the first 8
  // digest bytes; a shorter id is kept whole.
  return "c1-" + portfolioId.substr(0, 8) + "-" + hexOf(sha256(file), 8);
}

// The explicit length takes exactly the four leading bytes, and the payload follows them
// unchanged.
inline std::string jpeg(const std::string& payload) { return std::string("\xFF\xD8\xFF\xE0", 4) + payload; }

inline const std::string kBoundary = "Plinthmark-0F8E2D4C-1B3A-4C5D-8E9F-A0B1C2D3E4F5";

// The body exactly as the plug-in writes it.
inline std::string multipartBody(const std::string& file, const std::string& portfolioId, const std::string& title = {},
                                 const std::string& filename = "photo.jpg") {
  // Each part opens with "--" and the boundary, then headers, a blank line and the content, and
  // the CRLF before the next delimiter ends it; the file bytes and filename go in unescaped.
  std::string b = "--" + kBoundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  b += "Content-Type: image/jpeg\r\n\r\n";
  b += file;
  b += "\r\n--" + kBoundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"portfolio_id\"\r\n\r\n" + portfolioId + "\r\n";
  // The title part is left out when empty, so an empty title can never be sent.
  if (!title.empty()) {
    b += "--" + kBoundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n";
  }
  // The trailing "--" after the boundary marks the end of the body.
  b += "--" + kBoundary + "--\r\n";
  return b;
}

// Must name the same boundary that multipartBody writes, or the server cannot split the parts.
inline const std::string kMultipartType = "multipart/form-data; boundary=" + kBoundary;

inline httplib::Result upload(httplib::Client& c, const std::string& bearer, const std::string& body,
                              const std::string& key, const std::string& contentType = kMultipartType) {
  httplib::Headers headers = {{"Authorization", "Bearer " + bearer}, {"Accept", "application/json"}};
  // An empty key leaves the header out, for uploads that carry none.
  if (!key.empty()) headers.emplace("Idempotency-Key", key);
  // The content type can be overridden so a test can send a body under a type that does not match
  // it.
  return c.Post("/api/v1/media", headers, body, contentType.c_str());
}

}  // namespace sandbox_test
