// A batch that survives a storm: 100 generated photos published to the sandbox while it answers
// with resets, 503s and stalls, and the host is killed with SIGKILL at random moments, resumed after
// each kill until the batch is done. Prints what it met and what the service holds at the end.
//   resume_storm BUILD_DIR [PHOTOS] [KILLS] [SEED]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vips/vips8>

#include "bench/bench_sandbox.h"

namespace {

using namespace bench;

struct JournalPhoto {
  std::string state;
  std::string url;
  int attempts = 0;
  int retries = 0;
};

// The idempotency keys of the media in `portfolio`, each with how many items carry it.
std::map<std::string, int> keysOn(Sandbox& sandbox, const std::string& portfolio) {
  std::map<std::string, int> byKey;
  for (const auto& item : sandbox.admin("GET", "media")) {
    if (item.value("portfolio_id", "") == portfolio) ++byKey[item.value("idempotency_key", "")];
  }
  return byKey;
}

// The batch's journal as it is on disk, read without taking the batch.
std::vector<JournalPhoto> readJournal(const fs::path& folder) {
  std::vector<JournalPhoto> photos;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".sqlite3") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* row = nullptr;
      sqlite3_prepare_v2(db, "SELECT state, coalesce(url, ''), attempts, retries FROM photo ORDER BY position", -1,
                         &row, nullptr);
      while (row && sqlite3_step(row) == SQLITE_ROW) {
        const auto text = [&](int i) {
          const auto* p = sqlite3_column_text(row, i);
          return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        photos.push_back({text(0), text(1), sqlite3_column_int(row, 2), sqlite3_column_int(row, 3)});
      }
      sqlite3_finalize(row);
    }
    sqlite3_close(db);
  }
  return photos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: resume_storm BUILD_DIR [PHOTOS] [KILLS] [SEED]");
  const fs::path build = fs::absolute(argv[1]);
  const int photoCount = argc > 2 ? std::atoi(argv[2]) : 100;
  const int killTarget = argc > 3 ? std::atoi(argv[3]) : 50;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::random_device{}();
  if (VIPS_INIT(argv[0]) != 0) die("libvips");
  std::mt19937 random(seed);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };

  testing_host::ScratchDir home;
  const auto env = testing_host::isolatedEnvironment(home.path());
  const fs::path journals = home.path() / ".local" / "state" / "plinthmark" / "batches";
  const auto files = makePhotos(home.path() / "photos", photoCount);
  std::vector<std::string> publish = {"publish", "--json"};
  publish.insert(publish.end(), files.begin(), files.end());

  // The undisturbed run, on a sandbox of its own. Rendering gives the same bytes every time, so its
  // keys are those of every photo, one each: what the storm must leave on the service, once.
  double undisturbed = 0;
  std::set<std::string> expected;
  {
    Sandbox calm(build, home.path() / "calm", env);
    pointAt(calm, build, env);
    const auto start = Clock::now();
    const auto outcome = testing_host::runProgram(build / "plinthmark", publish, env);
    undisturbed = since(start);
    if (outcome.exitStatus != 0) die("the undisturbed run failed: " + outcome.out + outcome.err);
    for (const auto& [key, count] : keysOn(calm, kPortfolio)) expected.insert(key);
    if (expected.size() != files.size()) die("the undisturbed run left another number of keys than photos");
  }
  fs::remove_all(journals);

  Sandbox storm(build, home.path() / "storm", env);
  pointAt(storm, build, env);
  // Kill within a few times what an undisturbed run spends per kill: the batch outlasts the kills,
  // and a run lives long enough now and then for a photo's back-off to end in a retry.
  const double longestLife = std::max(0.5, 4.0 * undisturbed / killTarget);
  int kills = 0, killsMidUpload = 0, runs = 0, faultsScripted = 0, faultsMet = 0;
  std::map<std::string, int> faultKinds;
  std::vector<int> attemptsSeen(static_cast<std::size_t>(photoCount), 0);
  const auto start = Clock::now();
  for (bool done = false; !done;) {
    if (runs > 20 * killTarget + 100) die("the batch never finished");
    // A fresh script of faults for this run: resets after the upload is stored, 503s, stalls.
    storm.admin("DELETE", "faults");
    int scripted = 0;
    const int faults = std::uniform_int_distribution<int>(0, 4)(random);
    for (int f = 0; f < faults; ++f) {
      json fault{{"path", "/api/v1/media"}, {"count", 1}};
      switch (std::uniform_int_distribution<int>(0, 2)(random)) {
        case 0:
          fault["cut_mid_body"] = true;
          ++faultKinds["reset"];
          break;
        case 1:
          fault["status"] = 503;
          ++faultKinds["503"];
          break;
        default:
          fault["delay_ms"] = static_cast<int>(uniform(300, 2500));
          ++faultKinds["stall"];
          break;
      }
      storm.admin("POST", "faults", fault);
      ++scripted;
    }
    faultsScripted += scripted;
    const std::int64_t uploadsBefore = storm.uploads();

    const std::vector<std::string> args =
        runs == 0 ? publish : std::vector<std::string>{"publish", "--resume", "--json"};
    const pid_t host = startHost(build, args, env, home.path() / "host.out");
    ++runs;
    bool killed = false;
    if (kills < killTarget) {
      // Waits for the host or the moment to kill it, whichever comes first: at a random time, or
      // (every other run) just after the n-th of its uploads has reached the service.
      const auto deadline = Clock::now() + std::chrono::duration<double>(uniform(0.01, longestLife));
      const bool onUpload = std::uniform_int_distribution<int>(0, 1)(random) == 1;
      const std::int64_t killAfter = uploadsBefore + std::uniform_int_distribution<int>(1, 3)(random);
      std::optional<Clock::time_point> uploadSeen;
      const double grace = uniform(0.0, 0.02);
      int status = 0;
      while (::waitpid(host, &status, WNOHANG) == 0) {
        if (onUpload && !uploadSeen && storm.uploads() >= killAfter) uploadSeen = Clock::now();
        const bool now = onUpload ? uploadSeen && since(*uploadSeen) >= grace : Clock::now() >= deadline;
        if (now) {
          ::kill(host, SIGKILL);
          killed = true;
          testing_host::waitForExit(host);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(onUpload ? 1 : 2));
      }
      if (!killed) done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
      const int status = testing_host::waitForExit(host);
      done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    faultsMet += static_cast<int>(std::min<std::int64_t>(scripted, storm.uploads() - uploadsBefore));

    const auto journal = readJournal(journals);
    if (killed) {
      ++kills;
      // A photo left "uploading" by a new attempt was on its way to the service when the kill came.
      bool midUpload = false;
      for (std::size_t i = 0; i < journal.size() && i < attemptsSeen.size(); ++i) {
        if (journal[i].state == "uploading" && journal[i].attempts > attemptsSeen[i]) midUpload = true;
      }
      killsMidUpload += midUpload;
    }
    for (std::size_t i = 0; i < journal.size() && i < attemptsSeen.size(); ++i) attemptsSeen[i] = journal[i].attempts;
    if (done) {
      // Finished only when the journal says every photo is published.
      for (const auto& photo : journal) done = done && photo.state == "published";
      if (journal.size() != files.size()) done = false;
    }
  }
  const double stormSeconds = since(start);

  // What the service holds and what the journal says.
  const auto byKey = keysOn(storm, kPortfolio);
  const auto journal = readJournal(journals);
  int publishedInJournal = 0, lost = 0, retries = 0, attempts = 0;
  for (const auto& photo : journal) {
    const bool published = photo.state == "published" && !photo.url.empty();
    publishedInJournal += published;
    retries += photo.retries;
    attempts += photo.attempts;
    if (!published) ++lost;
  }
  // A photo whose bytes are on the service under no key is lost, whatever the journal says.
  int missing = 0;
  for (const auto& key : expected) missing += byKey.count(key) == 0;
  lost = std::max(lost, missing);
  std::size_t items = 0, duplicates = 0;
  for (const auto& [key, count] : byKey) {
    items += static_cast<std::size_t>(count);
    duplicates += static_cast<std::size_t>(count - 1);
    if (expected.count(key) == 0) duplicates += static_cast<std::size_t>(count);  // an item no photo accounts for
  }

  std::printf("photos                      %d\n", photoCount);
  std::printf("seed                        %u\n", seed);
  std::printf("runs of the host            %d\n", runs);
  std::printf("kills survived (SIGKILL)    %d\n", kills);
  std::printf("  of them during an upload  %d\n", killsMidUpload);
  std::printf("faults met                  %d of %d scripted (%d resets, %d 503s, %d stalls scripted)\n", faultsMet,
              faultsScripted, faultKinds["reset"], faultKinds["503"], faultKinds["stall"]);
  std::printf("uploads sent                %d (%lld reached the service)\n", attempts,
              static_cast<long long>(storm.uploads()));
  std::printf("retries made                %d\n", retries);
  std::printf("media on the service        %zu\n", items);
  std::printf("journal: published, linked  %d of %zu\n", publishedInJournal, journal.size());
  std::printf("duplicates                  %zu\n", duplicates);
  std::printf("lost                        %d\n", lost);
  std::printf("temporary files left        %zu\n", countFiles(home.path() / "tmp"));
  std::printf("undisturbed run             %.2f s\n", undisturbed);
  std::printf("storm, kills to done        %.2f s (%.1fx)\n", stormSeconds, stormSeconds / undisturbed);
  const bool sound = items == static_cast<std::size_t>(photoCount) && duplicates == 0 && lost == 0 &&
                     publishedInJournal == photoCount && kills >= killTarget;
  std::printf("%s\n", sound ? "OK" : "NOT OK");
  return sound ? 0 : 1;
}
