// Publishing a large photo to a local server: memory, time and hashing speed.
//
//   upload_bench serve                 a discarding upload server on 127.0.0.1; prints its port, then
//                                      serves until stdin closes
//   upload_bench publish PORT FILE     publishes FILE through the plug-in's publishing task; prints
//                                      wall seconds and peak RSS above the baseline (KiB)
//   upload_bench hash FILE [ROUNDS]    the idempotency key's hashing; prints MB/s
//   upload_bench setup PORT            points the preferences (XDG_CONFIG_HOME) at the server
//   upload_bench publish-once FILE     one publication and nothing else, to be timed whole process
//   upload_bench hash-once FILE        one idempotency key, to be timed whole process
//
// bench/upload_bench.sh runs them against openssl dgst, openssl speed and curl on the same file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/url.h"
#include "plugin/plugin.h"
#include "service/api/media.h"
#include "service/core/prefs.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Reads one request and throws its body away; answers 100 Continue when asked, as a real server
// does, so that curl is not held back by its one-second wait.
void serveOne(int connection) {
  std::string head;
  char buffer[1 << 16];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  std::string lower = head.substr(0, end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint64_t length = 0;
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    length = std::stoull(lower.substr(at + 15));
  }
  if (lower.find("expect: 100-continue") != std::string::npos) {
    const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(connection, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
  }
  std::uint64_t received = head.size() - end - 4;
  while (received < length) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received += static_cast<std::uint64_t>(n);
  }
  const std::string body = R"({"id":"bench_media","portfolio_id":"pf_bench"})";
  const std::string reply =
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
}

int serve() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::cout << ntohs(address.sin_port) << std::endl;
  std::thread([listener] {
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      serveOne(connection);
      ::close(connection);
    }
  }).detach();  // ends with the process
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

bool publishOnce(PlinthmarkCaptureOnePlugin& plugin, const std::string& file) {
  COFileHandlingPluginTask task(PlinthmarkCaptureOnePlugin::publishAction(), {file});
  task.setSettings(COSettingsDictionary{{"portfolio-id", "pf_bench"}});
  COError error;
  const auto result = plugin.startPublishingTask(task, &error, {});
  if (!result) std::cerr << "publish failed: " << error.localizedDescription << "\n";
  return result != nullptr;
}

int publish(int port, const std::string& file) {
  // Preferences of a throw-away user, never the real ones.
  std::string folder = (std::filesystem::temp_directory_path() / "plinthmark-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(port)));
  PlinthmarkPrefs::setPersonalAccessToken(std::string("plmk_bench_token"));

  PlinthmarkCaptureOnePlugin plugin;
  // Warm up libcurl, OpenSSL and the preferences with a small file, so the baseline holds them.
  const std::string small = folder + "/warm.jpg";
  std::ofstream(small) << "warm-up";
  if (!publishOnce(plugin, small)) return 1;

  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const long baseline = statusKiB("VmRSS:");
  const auto start = Clock::now();
  if (!publishOnce(plugin, file)) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = statusKiB("VmHWM:");

  // The upload alone, without the key's hashing, for comparison with curl -F which hashes nothing.
  const auto uploadStart = Clock::now();
  PlinthmarkAPI::createMedia(file, "pf_bench", std::string("photo"), "c1-pf_bench-0000000000000000");
  const double uploadSeconds = std::chrono::duration<double>(Clock::now() - uploadStart).count();
  std::printf("wall_seconds %.4f\nupload_seconds %.4f\npeak_rss_above_baseline_kib %ld\nbaseline_rss_kib %ld\n",
              seconds, uploadSeconds, peak - baseline, baseline);
  std::filesystem::remove_all(folder);
  return 0;
}

int setup(int port) {
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(port)));
  PlinthmarkPrefs::setPersonalAccessToken(std::string("plmk_bench_token"));
  return 0;
}

int publishFile(const std::string& file) {
  PlinthmarkCaptureOnePlugin plugin;
  return publishOnce(plugin, file) ? 0 : 1;
}

int hash(const std::string& file, int rounds) {
  const auto bytes = std::filesystem::file_size(file);
  PlinthmarkAPI::idempotencyKey(file, "pf_bench");  // page cache warm, as for sha256sum
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto key = PlinthmarkAPI::idempotencyKey(file, "pf_bench");
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (key.size() != 28) return 1;
  }
  std::printf("hash_seconds %.4f\nhash_mb_per_s %.1f\n", best, static_cast<double>(bytes) / 1048576.0 / best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "publish" && argc == 4) return publish(std::atoi(argv[2]), argv[3]);
  if (mode == "hash" && argc >= 3) return hash(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (mode == "setup" && argc == 3) return setup(std::atoi(argv[2]));
  if (mode == "publish-once" && argc == 3) return publishFile(argv[2]);
  if (mode == "hash-once" && argc == 3)
    return std::puts(PlinthmarkAPI::idempotencyKey(argv[2], "pf_bench").c_str()) < 0;
  std::cerr << "usage: upload_bench serve | publish PORT FILE | hash FILE [ROUNDS] | setup PORT | publish-once FILE"
               " | hash-once FILE\n";
  return 2;
}
