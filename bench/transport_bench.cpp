// Transport costs: small GETs over one kept-alive connection against a new session (and so a new
// connection) per request. Two extra modes serve bench/upload_vs_curl.sh:
//   transport_bench --serve              a loopback sink for POSTs; prints its URL, runs until stdin closes
//   transport_bench --upload URL FILE    POSTs FILE through a session (streamed from disk), prints the status
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/http.h"

namespace {

// A loopback server that keeps connections open and answers without Nagle delays.
class PingServer {
 public:
  // Binds to a free loopback port, then runs the listener on its own thread and spins until it is
  // running, so url() and the first request work as soon as construction returns. The large
  // keep-alive count keeps the server from closing the reused connection after a handful of
  // requests.
  PingServer() {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"portfolios":[]})", "application/json");
    });
    // Takes the body through a content reader, counting bytes without keeping them, and answers
    // with the count; a 1048576-byte upload gets back "1048576".
    server_.Post("/sink", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      std::size_t total = 0;
      read([&](const char*, std::size_t length) {
        total += length;
        return true;
      });
      res.set_content(std::to_string(total), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() comes first because listen_after_bind() blocks the thread until the server stops;
  // joining first would hang.
  ~PingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

PingServer& pingServer() {
  // Made on first use and never destroyed, so every benchmark shares one server and one port.
  static PingServer* server = new PingServer();
  return *server;
}

platform::URLRequest pingRequest() {
  platform::URLRequest request;
  request.url = pingServer().url("/ping");
  request.setValue("Bearer benchmark-token", "Authorization");
  request.setValue("application/json", "Accept");
  return request;
}

void BM_SmallGetReusedConnection(benchmark::State& state) {
  platform::URLSession session;
  const auto request = pingRequest();
  // The session outlives the loop, so every request after the first can travel on the same
  // connection.
  for (auto _ : state) benchmark::DoNotOptimize(session.perform(request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallGetReusedConnection)->UseRealTime();

void BM_SmallGetNewSessionPerRequest(benchmark::State& state) {
  const auto request = pingRequest();
  for (auto _ : state) {
    // A new session each iteration, so each request pays for a fresh connection.
    platform::URLSession session;
    benchmark::DoNotOptimize(session.perform(request));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallGetNewSessionPerRequest)->UseRealTime();

int serve() {
  PingServer server;
  std::cout << server.url("/sink") << std::endl;
  std::string line;
  // Returns only when stdin hits end-of-file; the server then stops in its destructor.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int upload(const std::string& url, const std::string& path) {
  // Opening at the end lets tellg() give the file's size for bodyLength; seekg(0) then rewinds
  // before the reader starts.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    std::cerr << "cannot open " << path << "\n";
    return 2;
  }
  platform::URLRequest request;
  request.url = url;
  request.method = "POST";
  request.setValue("application/octet-stream", "Content-Type");
  request.bodyLength = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  // Each call fills at most `capacity` bytes and returns how many were read, 0 at end of file. The
  // reference to `file` is valid because perform() finishes inside this function.
  request.bodyReader = [&file](char* buffer, std::size_t capacity) {
    file.read(buffer, static_cast<std::streamsize>(capacity));
    return static_cast<std::size_t>(file.gcount());
  };
  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = 300;
  configuration.timeoutIntervalForResource = 300;
  platform::URLSession session(configuration);
  auto [body, response] = session.perform(request);
  std::cout << response.statusCode << " " << body << "\n";
  // Only a 200 answer gives exit status 0.
  return response.statusCode == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the two extra modes are inside the try; an exception from the benchmark run is not caught
  // here.
  try {
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
    if (argc == 4 && std::strcmp(argv[1], "--upload") == 0) return upload(argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
