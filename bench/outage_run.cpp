// A batch through an outage: generated photos published to the sandbox while it answers every
// upload with 503 for a while, then recovers. The host gives up while the service is down and
// says so; the batch is resumed until it is done. Prints the time, the longest any photo waited
// for its retries, and what the service holds: every photo once.
//   outage_run BUILD_DIR [PHOTOS] [OUTAGE_SECONDS]
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <thread>

#include "bench/bench_sandbox.h"

namespace {

using namespace bench;

// The promise a photo's retries keep: at most 2 minutes of waiting in all.
constexpr double kPromisedWait = 120.0;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: outage_run BUILD_DIR [PHOTOS] [OUTAGE_SECONDS]");
  const fs::path build = fs::absolute(argv[1]);
  const int photoCount = argc > 2 ? std::atoi(argv[2]) : 100;
  const double outage = argc > 3 ? std::atof(argv[3]) : 20.0;
  if (VIPS_INIT(argv[0]) != 0) die("libvips");

  testing_host::ScratchDir home;
  const auto env = testing_host::isolatedEnvironment(home.path());
  const auto files = makePhotos(home.path() / "photos", photoCount);
  Sandbox sandbox(build, home.path() / "sandbox", env);
  pointAt(sandbox, build, env);

  // Down from the first upload, up again `outage` seconds later.
  sandbox.admin("POST", "faults", {{"path", "/api/v1/media"}, {"count", 1000000}, {"status", 503}});
  const auto start = Clock::now();
  std::jthread recovery([&](std::stop_token stop) {
    while (!stop.stop_requested() && since(start) < outage) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sandbox.admin("DELETE", "faults");
  });

  std::vector<std::string> args = {"publish", "--json"};
  args.insert(args.end(), files.begin(), files.end());
  int runs = 0, gaveUp = 0;
  double longestWait = 0, firstRun = 0;
  std::string lastSentence;
  for (bool done = false; !done;) {
    if (runs > 200) die("the batch never finished");
    const auto outcome = testing_host::runProgram(build / "plinthmark", args, env);
    if (++runs == 1) firstRun = since(start);
    const json document = json::parse(outcome.out, nullptr, false);
    if (!document.is_object() || !document.contains("results")) die("plinthmark said: " + outcome.out + outcome.err);
    for (const auto& result : document["results"]) longestWait = std::max(longestWait, result.value("waited", 0.0));
    if (document.contains("gave_up")) {
      ++gaveUp;
      const auto line = outcome.err.find("plinthmark: The service");
      if (line != std::string::npos) lastSentence = outcome.err.substr(line, outcome.err.find('\n', line) - line);
    }
    done = outcome.exitStatus == 0;
    args = {"publish", "--resume", "--json"};
  }
  const double total = since(start);
  recovery.request_stop();

  const json media = sandbox.admin("GET", "media");
  std::set<std::string> keys;
  for (const auto& item : media) keys.insert(item.value("idempotency_key", ""));
  const std::size_t duplicates = media.size() - keys.size();

  std::printf("photos                      %d\n", photoCount);
  std::printf("outage (every upload 503)   %.1f s\n", outage);
  std::printf("runs of the host            %d (%d gave up while it was down)\n", runs, gaveUp);
  std::printf("first run ended after       %.2f s\n", firstRun);
  std::printf("  saying                    %s\n", lastSentence.empty() ? "-" : lastSentence.c_str());
  std::printf("longest wait of a photo     %.2f s (promised: at most %.0f s)\n", longestWait, kPromisedWait);
  std::printf("uploads that reached it     %lld\n", static_cast<long long>(sandbox.uploads()));
  std::printf("media on the service        %zu\n", media.size());
  std::printf("duplicates                  %zu\n", duplicates);
  std::printf("outage to done              %.2f s\n", total);
  const bool sound = media.size() == static_cast<std::size_t>(photoCount) && duplicates == 0 &&
                     keys.size() == static_cast<std::size_t>(photoCount) && longestWait <= kPromisedWait;
  std::printf("%s\n", sound ? "OK" : "NOT OK");
  return sound ? 0 : 1;
}
