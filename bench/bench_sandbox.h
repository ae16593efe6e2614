// What the whole-process benchmarks share: the real sandbox on a free port, generated photos, and
// the host program started as a user starts it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <vips/vips8>

#include "host/run_program.h"

namespace bench {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kPortfolio = "pf_9f3c2a71d4e8";

// Seconds elapsed since `start`, as a fraction; for example, 1.25 for one and a quarter seconds.
inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes the program's short name and the reason to stderr, then exits with status 1, so any setup
// failure ends the whole benchmark.
[[noreturn]] inline void die(const std::string& why) {
  std::cerr << program_invocation_short_name << ": " << why << "\n";
  std::exit(1);
}

// plinthmark-sandbox serve on a free port; stopped with SIGTERM when it goes. Strict, so that an
// upload the plug-in frames wrongly under the storm shows as a failure.
class Sandbox {
 public:
  // Port 0 lets the system choose a free port. The sandbox reports its address on the first line
  // of stdout, which is piped back here. Its stderr goes to a log beside the data folder: data
  // /tmp/h/sandbox logs to /tmp/h/sandbox.log.
  Sandbox(const fs::path& build, const fs::path& data, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& extra = {})
      : build_(build), data_(data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    const std::string log = (data.parent_path() / (data.filename().string() + ".log")).string();
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"serve", "--port", "0", "--data", data.string(), "--strict"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing_host::spawnProgram(build / "plinthmark-sandbox", args, env, files);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    std::string printed;
    char c = 0;
    while (std::count(printed.begin(), printed.end(), '\n') < 2 && ::read(out[0], &c, 1) == 1) printed += c;
    // The read end stays open while the object lives, so the sandbox's later writes to stdout
    // don't hit a broken pipe.
    out_ = out[0];
    const auto newline = printed.find('\n');
    if (pid_ <= 0 || newline == std::string::npos) die("the sandbox did not start: " + printed);
    url_ = printed.substr(0, newline);
    // Takes the second printed line with its first 12 characters dropped, and uses the rest as the
    // bearer token for admin calls.
    admin_ = printed.substr(newline + 1 + 12, printed.find('\n', newline + 1) - newline - 1 - 12);
  }
  // Waits for the sandbox to exit after SIGTERM, so no server outlives the object.
  ~Sandbox() {
    ::kill(pid_, SIGTERM);
    testing_host::waitForExit(pid_);
    ::close(out_);
  }
  const std::string& url() const { return url_; }

  // GET and DELETE send no body, and any other method posts `body` as JSON. Any failed or non-200
  // reply ends the process. The body is parsed without throwing.
  json admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client client(url_);
    client.set_read_timeout(30, 0);
    const httplib::Headers headers{{"Authorization", "Bearer " + admin_}};
    const std::string where = "/__admin/" + path;
    auto reply = method == "GET"      ? client.Get(where.c_str(), headers)
                 : method == "DELETE" ? client.Delete(where.c_str(), headers)
                                      : client.Post(where.c_str(), headers, body.dump(), "application/json");
    if (!reply || reply->status != 200) die("admin " + method + " " + path + " failed");
    return json::parse(reply->body, nullptr, false);
  }
  std::int64_t uploads() {
    const json counters = admin("GET", "counters");
    // The upload counter, or 0 if the sandbox reports none yet.
    return counters.value("POST /api/v1/media", std::int64_t{0});
  }
  // Runs the sandbox's `token create` against the same data folder and returns its stdout without
  // trailing newlines.
  std::string token(const std::map<std::string, std::string>& env) {
    auto made =
        testing_host::runProgram(build_ / "plinthmark-sandbox", {"token", "create", "--data", data_.string()}, env);
    while (!made.out.empty() && made.out.back() == '\n') made.out.pop_back();
    return made.out;
  }

 private:
  fs::path build_, data_;
  pid_t pid_ = 0;
  int out_ = -1;
  std::string url_, admin_;
};

inline std::vector<std::string> makePhotos(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    // Each photo is 8 pixels wider than the one before: photo 0 is 1600×1067 and photo 3 is
    // 1624×1067.
    const int width = 1600 + 8 * i, height = 1067;
    vips::VImage x = vips::VImage::xyz(width, height);
    // A different gradient per photo, so that each has its own bytes and key.
    vips::VImage image =
        x[0].linear(255.0 / width, i).bandjoin(x[1].linear(255.0 / height, 2 * i)).bandjoin(i * 2 % 256);
    image = image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const fs::path path = folder / ("storm-" + std::to_string(i) + ".jpg");
    image.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 85));
    paths.push_back(path.string());
  }
  return paths;
}

inline pid_t startHost(const fs::path& build, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // With stdin on /dev/null the host never waits for input. Its stdout is kept in `log` and its
  // stderr is discarded. The caller must reap the returned pid.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = testing_host::spawnProgram(build / "plinthmark", args, env, files);
  posix_spawn_file_actions_destroy(&files);
  if (pid <= 0) die("cannot start plinthmark");
  return pid;
}

// Signs in to `sandbox` and chooses the portfolio.
inline void pointAt(Sandbox& sandbox, const fs::path& build, const std::map<std::string, std::string>& env) {
  const auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    const auto outcome = testing_host::runProgram(build / "plinthmark", args, env, input);
    // Any non-zero exit ends the benchmark, showing the host's stderr.
    if (outcome.exitStatus != 0) die("plinthmark failed: " + outcome.err);
  };
  run({"set", "base-url", sandbox.url()});
  // The token reaches the host on stdin, ended by a newline.
  run({"set", "token"}, sandbox.token(env) + "\n");
  run({"use", kPortfolio});
}

inline std::size_t countFiles(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  // Counts every entry below `folder`, directories included. A missing folder gives 0, and the
  // count stops at the first error.
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

}  // namespace bench
