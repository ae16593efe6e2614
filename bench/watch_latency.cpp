// A hot folder under a camera's steady stream: RATE photos a second for SECONDS, each written whole
// into the watched folder, published by `plinthmark watch` to the sandbox. Prints the time from each
// photo's close to its publication as the watch reports it (median, 95th percentile and worst) and
// the watch's memory when it begins, once it has published its first photos, and at the end.
//   watch_latency BUILD_DIR [SECONDS] [RATE] [MEGAPIXELS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPortfolio = "pf_9f3c2a71d4e8";

[[noreturn]] void die(const std::string& why) {
  std::cerr << "watch_latency: " << why << "\n";
  std::exit(1);
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A figure of /proc/PID/status in kilobytes (VmRSS, VmHWM).
long kilobytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The program's first lines on standard output, read as it prints them.
std::vector<std::string> firstLines(int fd, std::size_t count) {
  std::vector<std::string> lines(1);
  char c = 0;
  while (lines.size() <= count && ::read(fd, &c, 1) == 1) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  lines.pop_back();
  return lines;
}

// Starts `program` with its standard output on a pipe (returned) and its errors in `errors`.
pid_t start(const fs::path& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& errors, int& out) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, ends[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = testing_host::spawnProgram(program, args, env, files);
  posix_spawn_file_actions_destroy(&files);
  ::close(ends[1]);
  if (pid <= 0) die("cannot start " + program.string());
  out = ends[0];
  return pid;
}

// Distinct photos of a camera's size, made before the clock starts: a gradient with a number of
// its own worked into it, as JPEG. The band is taken modulo 256, not clipped: clipped, every photo
// from the 256th on was the same white band, and the service kept one of them.
std::vector<fs::path> makePhotos(const fs::path& folder, int count, double megapixels) {
  fs::create_directories(folder);
  const int width = static_cast<int>(std::sqrt(megapixels * 1e6 * 4 / 3));
  const int height = width * 3 / 4;
  vips::VImage xyz = vips::VImage::xyz(width, height);
  const vips::VImage base = xyz[0].linear(255.0 / width, 0).bandjoin(xyz[1].linear(255.0 / height, 0));
  std::vector<fs::path> photos;
  for (int i = 0; i < count; ++i) {
    const vips::VImage photo =
        base.bandjoin(((xyz[0] + xyz[1] * (i + 1)).linear(1.0 / 64, i) % 256.0)).cast(VIPS_FORMAT_UCHAR).copy(
            vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    photos.push_back(folder / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
    photo.jpegsave(photos.back().c_str(), vips::VImage::option()->set("Q", 90));
  }
  return photos;
}

// Writes `from` into `to` as a camera's tool does: opened, written, closed.
void writeWhole(const fs::path& from, const fs::path& to) {
  const std::string bytes = testing_host::readFile(from);
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot write " + to.string());
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) die("cannot write " + to.string());
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: watch_latency BUILD_DIR [SECONDS] [RATE] [MEGAPIXELS]");
  const fs::path build = fs::absolute(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 180;
  const double rate = argc > 3 ? std::atof(argv[3]) : 2;
  const double megapixels = argc > 4 ? std::atof(argv[4]) : 12;
  const int count = static_cast<int>(seconds * rate);
  if (VIPS_INIT(argv[0]) != 0) die("libvips did not start");

  testing_host::ScratchDir work;
  const fs::path home = work.path() / "home";
  auto env = testing_host::isolatedEnvironment(home);
  env["XDG_STATE_HOME"] = (home / "state").string();

  int sandboxOut = -1;
  const pid_t sandbox = start(build / "plinthmark-sandbox",
                              {"serve", "--port", "0", "--data", (work.path() / "sandbox").string()}, env,
                              work.path() / "sandbox.log", sandboxOut);
  const auto said = firstLines(sandboxOut, 2);
  if (said.size() < 2 || said[1].rfind("admin-token ", 0) != 0) die("the sandbox did not start");
  const std::string baseURL = said[0];
  const std::string adminToken = said[1].substr(12);
  const auto plinthmark = [&](const std::vector<std::string>& args, const std::string& input = "") {
    const auto run = testing_host::runProgram(build / "plinthmark", args, env, input);
    if (run.exitStatus != 0) die("plinthmark " + args.front() + ": " + run.err);
  };
  plinthmark({"set", "base-url", baseURL});
  plinthmark({"set", "token"},
             testing_host::runProgram(build / "plinthmark-sandbox",
                                      {"token", "create", "--data", (work.path() / "sandbox").string()}, env)
                 .out);
  plinthmark({"use", kPortfolio});

  std::cerr << "making " << count << " photos of " << megapixels << " MP...\n";
  const std::vector<fs::path> photos = makePhotos(work.path() / "card", count, megapixels);
  const fs::path hot = work.path() / "hot";
  fs::create_directories(hot);

  int out = -1;
  const pid_t watch = start(build / "plinthmark", {"--json", "watch", hot.string()}, env,
                            work.path() / "watch.err", out);
  std::mutex mutex;
  std::condition_variable changed;
  bool watching = false;
  std::map<std::string, Clock::time_point> published;
  std::size_t failed = 0;
  std::thread reader([&] {
    std::string pending;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) {
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const json event = json::parse(pending.substr(0, nl), nullptr, false);
        const std::string kind = event.is_object() ? event.value("event", "") : "";
        std::lock_guard lock(mutex);
        if (kind == "watching") watching = true;
        if (kind == "published") published.emplace(event.value("file", ""), now);
        if (kind == "failed" && !event.value("retryable", false)) ++failed;
      }
      changed.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return watching; })) die("the watch did not begin");
  }
  const long rssStart = kilobytes(watch, "VmRSS");

  std::cerr << "dropping " << count << " photos, " << rate << " a second...\n";
  std::map<std::string, Clock::time_point> closed;
  long rssWarm = -1;
  std::vector<long> rssCourse;
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate)));
    const fs::path target = hot / photos[static_cast<std::size_t>(i)].filename();
    writeWhole(photos[static_cast<std::size_t>(i)], target);
    closed[target.string()] = Clock::now();
    if (i == static_cast<int>(rate * 10)) rssWarm = kilobytes(watch, "VmRSS");
    // Whether memory levels off or keeps growing shows in its course, not in two figures.
    if (i > 0 && i % std::max(1, count / 6) == 0) rssCourse.push_back(kilobytes(watch, "VmRSS"));
  }
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(10), [&] { return published.size() + failed >= closed.size(); });
  }
  const long rssEnd = kilobytes(watch, "VmRSS");
  const long rssPeak = kilobytes(watch, "VmHWM");
  ::kill(watch, SIGINT);
  testing_host::waitForExit(watch);
  reader.join();

  std::vector<double> latencies;
  for (const auto& [file, at] : closed) {
    const auto it = published.find(file);
    if (it != published.end()) latencies.push_back(secondsBetween(at, it->second));
  }
  httplib::Client admin(baseURL);
  const auto media = admin.Get("/__admin/media", {{"Authorization", "Bearer " + adminToken}});
  const json items = media && media->status == 200 ? json::parse(media->body, nullptr, false) : json();
  ::kill(sandbox, SIGTERM);
  testing_host::waitForExit(sandbox);

  std::printf("photos dropped         %d (%.1f a second for %.0f s, %.0f MP JPEG)\n", count, rate, seconds, megapixels);
  std::printf("published              %zu, failed %zu, on the service %zu\n", latencies.size(), failed,
              items.is_array() ? items.size() : 0);
  std::printf("close to publication   median %.3f s, 95th percentile %.3f s, worst %.3f s\n",
              percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0));
  std::printf("memory (RSS)           start %.1f MiB, after %.0f photos %.1f MiB, end %.1f MiB, peak %.1f MiB\n",
              rssStart / 1024.0, rate * 10, rssWarm / 1024.0, rssEnd / 1024.0, rssPeak / 1024.0);
  std::printf("memory along the way  ");
  for (const long rss : rssCourse) std::printf(" %.1f", rss / 1024.0);
  std::printf(" MiB\n");
  // For scripts/bench's table: against what a photographer waits for at most, a render and a moment.
  std::printf("ratio|watch, %.0f MP at %.1f a second, close to published (median)|%.6f|the aim: 0.6 s|0.6\n",
              megapixels, rate, percentile(latencies, 0.5));
  std::printf("ratio|watch, %.0f MP at %.1f a second, close to published (worst)|%.6f|the aim: 1.0 s|1.0\n",
              megapixels, rate, percentile(latencies, 1.0));
  return latencies.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
