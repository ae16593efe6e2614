// Every program on one state at once, as a photographer's day runs them: a watch fed a photo a
// second, the page watching a folder of its own, a terminal publish every 20 s (some of them killed
// with SIGKILL), `batches` every second and `status` every ten, all on one OAuth session whose access
// tokens expire every 30 s, through an outage of the service and a spell of refused tokens. Then the
// watch and the page are stopped, what was left unfinished is resumed, and it prints what became of
// every photo chosen.
//   together BUILD_DIR [SECONDS] [SEED]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sandbox.h"

namespace {

using namespace bench;

// A small photo of its own bytes (so its own key), named so that its upload's title names it.
void writePhoto(const fs::path& path, int seed) {
  const int width = 640, height = 427;
  vips::VImage x = vips::VImage::xyz(width, height);
  vips::VImage image = x[0].linear(255.0 / width, seed % 97).bandjoin(x[1].linear(255.0 / height, seed % 89));
  image = image.bandjoin(seed % 256).cast(VIPS_FORMAT_UCHAR);
  image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const fs::path staging = path.parent_path().parent_path() / "staging" / path.filename();
  fs::create_directories(staging.parent_path());
  image.jpegsave(staging.c_str(), vips::VImage::option()->set("Q", 80));
  // Whole as it arrives, as an export or a camera tool moves it in.
  fs::rename(staging, path);
}

struct JournalPhoto {
  std::string title;
  std::string state;
  int attempts = 0;
};

struct Journal {
  bool finished = false;
  std::vector<JournalPhoto> photos;
};

std::vector<Journal> readJournals(const fs::path& folder) {
  std::vector<Journal> journals;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".sqlite3") continue;
    Journal journal;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* row = nullptr;
      sqlite3_prepare_v2(db, "SELECT finished IS NOT NULL FROM batch", -1, &row, nullptr);
      if (row && sqlite3_step(row) == SQLITE_ROW) journal.finished = sqlite3_column_int(row, 0) != 0;
      sqlite3_finalize(row);
      row = nullptr;
      sqlite3_prepare_v2(db, "SELECT CAST(input AS TEXT), state, attempts FROM photo ORDER BY position", -1, &row,
                         nullptr);
      while (row && sqlite3_step(row) == SQLITE_ROW) {
        const auto text = [&](int i) {
          const auto* p = sqlite3_column_text(row, i);
          return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
        };
        journal.photos.push_back({fs::path(text(0)).stem().string(), text(1), sqlite3_column_int(row, 2)});
      }
      sqlite3_finalize(row);
    }
    sqlite3_close(db);
    journals.push_back(std::move(journal));
  }
  return journals;
}

// A program that runs until it is stopped, its standard output in `log`.
pid_t startLong(const fs::path& build, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const fs::path& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string errors = log.string() + ".err";
  posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = testing_host::spawnProgram(build / "plinthmark", args, env, files);
  posix_spawn_file_actions_destroy(&files);
  if (pid <= 0) die("cannot start plinthmark");
  return pid;
}

std::size_t countLines(const fs::path& log, const std::string& part) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: together BUILD_DIR [SECONDS] [SEED]");
  const fs::path build = fs::absolute(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 600;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : std::random_device{}();
  if (VIPS_INIT(argv[0]) != 0) die("cannot start libvips");
  std::mt19937 random(seed);

  testing_host::ScratchDir home;
  auto env = testing_host::isolatedEnvironment(home.path());
  // The sign-in's browser: follows the sandbox's approving redirect as a browser would.
  const fs::path browser = home.path() / "browser";
  testing_host::writeFile(browser, "#!/bin/sh\nexec curl -fsSL -o /dev/null \"$1\"\n");
  ::chmod(browser.c_str(), 0700);
  env["BROWSER"] = browser.string();
  Sandbox sandbox(build, home.path() / "sandbox", env, {"--auto-approve", "--access-ttl", "30"});

  const auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    return testing_host::runProgram(build / "plinthmark", args, env, input);
  };
  if (run({"set", "base-url", sandbox.url()}).exitStatus != 0) die("set base-url failed");
  const auto connected = run({"connect"});
  if (connected.exitStatus != 0) die("connect failed: " + connected.out + connected.err);
  if (run({"use", kPortfolio}).exitStatus != 0) die("use failed");

  const fs::path watched = home.path() / "watched" / "hot";
  const fs::path paged = home.path() / "paged" / "hot";
  const fs::path chosen = home.path() / "chosen" / "hot";
  for (const auto& folder : {watched, paged, chosen}) fs::create_directories(folder);
  const fs::path watchLog = home.path() / "watch.jsonl";
  const fs::path pageLog = home.path() / "page.log";
  const pid_t watch = startLong(build, {"--json", "watch", "--settle", "0.3", "--jobs", "2", watched.string()}, env,
                                watchLog);
  const pid_t page =
      startLong(build, {"ui", "--no-browser", "--settle", "0.3", "--watch", paged.string()}, env, pageLog);

  std::set<std::string> titles;  // every photo chosen
  std::mutex titlesMutex;
  const auto choose = [&](const std::string& title) {
    std::lock_guard lock(titlesMutex);
    titles.insert(title);
  };

  std::vector<std::vector<std::string>> killed;  // the photos of each terminal publish killed
  std::atomic<bool> over{false};
  std::string firstListingFailure, firstStatusFailure;  // what each said the first time it failed
  std::atomic<int> batchesRuns{0}, batchesFailed{0}, publishes{0}, kills{0}, sessionsLost{0}, statusChecks{0};
  // `batches` every second, `status` every ten: each must answer, and the session must hold.
  std::thread lister([&] {
    for (int tick = 0; !over.load(); ++tick) {
      const auto listed = run({"--json", "batches"});
      ++batchesRuns;
      if (listed.exitStatus != 0 && batchesFailed++ == 0) firstListingFailure = listed.out + listed.err;
      if (tick % 10 == 0) {
        ++statusChecks;
        const auto status = run({"--json", "status"});
        if (status.out.find("\"Connected\"") == std::string::npos && sessionsLost++ == 0) {
          firstStatusFailure = status.out + status.err;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // A terminal publish of three new photos every 20 s; some killed along the way.
  std::thread terminal([&] {
    std::mt19937 own(seed + 1);
    for (int round = 0; !over.load(); ++round) {
      std::vector<std::string> args = {"--json", "publish", "--jobs", "2"};
      for (int i = 0; i < 3; ++i) {
        const std::string title = "t-" + std::to_string(round) + "-" + std::to_string(i);
        const fs::path photo = chosen / (title + ".jpg");
        writePhoto(photo, 100000 + round * 3 + i);
        choose(title);
        args.push_back(photo.string());
      }
      const pid_t pid = startLong(build, args, env, home.path() / ("publish-" + std::to_string(round) + ".json"));
      ++publishes;
      bool ended = false;
      if (own() % 3 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(own() % 1000));
        // Only a run still at work counts as killed.
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended) {
          ::kill(pid, SIGKILL);
          ++kills;
          std::lock_guard lock(titlesMutex);
          killed.emplace_back(args.begin() + 4, args.end());
        }
      }
      if (!ended) testing_host::waitForExit(pid);
      for (int i = 0; i < 200 && !over.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A photo a second for the watch, one every five for the page; an outage at a quarter of the
  // time, refused tokens at a half.
  const auto start = Clock::now();
  const double outageAt = seconds * 0.25, outageLength = std::min(20.0, seconds / 10);
  const double refusalAt = seconds * 0.55;
  bool outage = false, outageDone = false, refused = false;
  for (int i = 0; since(start) < seconds; ++i) {
    const std::string title = "w-" + std::to_string(i);
    writePhoto(watched / (title + ".jpg"), i);
    choose(title);
    if (i % 5 == 0) {
      const std::string pageTitle = "p-" + std::to_string(i / 5);
      writePhoto(paged / (pageTitle + ".jpg"), 50000 + i);
      choose(pageTitle);
    }
    const double now = since(start);
    if (!outage && !outageDone && now >= outageAt) {
      sandbox.admin("POST", "faults", {{"path", "/api/v1/media"}, {"count", 100000}, {"status", 503}});
      outage = true;
    }
    if (outage && now >= outageAt + outageLength) {
      sandbox.admin("DELETE", "faults");
      outage = false;
      outageDone = true;
    }
    if (!refused && now >= refusalAt) {
      sandbox.admin("POST", "faults",
                    {{"path", "/api/v1/media"},
                     {"count", 12},
                     {"status", 401},
                     {"body", R"({"error":"invalid_token","error_description":"The access token is not valid."})"}});
      refused = true;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<long>((i + 1) * 1000)));
  }
  if (outage) sandbox.admin("DELETE", "faults");
  over = true;
  terminal.join();
  lister.join();

  // The watch and the page finish what they hold: waited for until the service has every photo
  // they were given, or a minute passes with nothing new.
  const auto onService = [&] {
    std::map<std::string, int> items;
    for (const auto& item : sandbox.admin("GET", "media")) {
      if (item.value("portfolio_id", "") == kPortfolio && item["title"].is_string())
        ++items[item["title"].get<std::string>()];
    }
    return items;
  };
  std::size_t before = 0;
  auto quiet = Clock::now();
  for (;;) {
    const std::size_t now = onService().size();
    if (now != before) quiet = Clock::now();
    before = now;
    if (now >= titles.size() - 3 * static_cast<std::size_t>(kills.load()) || since(quiet) > 60) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(watch, SIGINT);
  ::kill(page, SIGINT);
  const int watchStatus = testing_host::waitForExit(watch);
  testing_host::waitForExit(page);

  // A publish killed before its journal was made is run again, as its user would on seeing it
  // killed; what a kill or a stop left in a journal is resumed, until nothing is left.
  const fs::path journalFolder = home.path() / ".local" / "state" / "plinthmark" / "batches";
  std::set<std::string> journalled;
  for (const auto& journal : readJournals(journalFolder))
    for (const auto& photo : journal.photos) journalled.insert(photo.title);
  int rerun = 0;
  for (const auto& photos : killed) {
    std::vector<std::string> again = {"--json", "publish"};
    for (const auto& photo : photos)
      if (!journalled.contains(fs::path(photo).stem().string())) again.push_back(photo);
    if (again.size() == 2) continue;
    ++rerun;
    run(again);
  }
  int resumes = 0;
  for (int round = 0; round < 3; ++round) {
    const json listed = json::parse(run({"--json", "batches"}).out, nullptr, false);
    bool any = false;
    for (const auto& batch : listed.value("batches", json::array())) {
      if (!batch.value("resumable", false) || batch.value("left", 0) == 0) continue;
      any = true;
      ++resumes;
      run({"--json", "publish", "--resume", batch.value("id", "")});
    }
    if (!any) break;
  }

  const auto items = onService();
  std::size_t published = 0, lost = 0, duplicates = 0;
  for (const auto& title : titles) {
    const auto found = items.find(title);
    if (found == items.end()) {
      ++lost;
      continue;
    }
    ++published;
    duplicates += static_cast<std::size_t>(found->second - 1);
  }
  const auto journals = readJournals(journalFolder);
  std::int64_t attempts = 0;
  std::size_t disagreeing = 0, unfinished = 0;
  std::map<std::string, int> sentBy;  // how many batches sent each photo
  for (const auto& journal : journals) {
    bool disagrees = false;
    for (const auto& photo : journal.photos) {
      attempts += photo.attempts;
      if (photo.attempts > 0) ++sentBy[photo.title];
      const bool there = items.contains(photo.title);
      if ((photo.state == "published") != there) disagrees = true;
    }
    disagreeing += disagrees;
    unfinished += !journal.finished;
  }
  // On the service, and in no journal as published: a journal lost what its batch wrote.
  std::set<std::string> journalledPublished;
  for (const auto& journal : journals)
    for (const auto& photo : journal.photos)
      if (photo.state == "published") journalledPublished.insert(photo.title);
  std::vector<std::string> unknown, missing;
  for (const auto& title : titles) {
    if (items.contains(title) && !journalledPublished.contains(title)) unknown.push_back(title);
    if (!items.contains(title)) missing.push_back(title);
  }
  const auto some = [](const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) text += (i ? " " : "") + names[i];
    return names.size() > 8 ? text + " …" : text;
  };
  // A photo sent by two batches (a resume and a scan, two programs) is sent beyond what any journal
  // counts as its retries; one the service holds twice was sent twice outright.
  std::size_t twice = duplicates;
  for (const auto& [title, batches] : sentBy) twice += static_cast<std::size_t>(batches - 1);
  const std::int64_t received = sandbox.uploads();
  const auto statusNow = run({"--json", "status"});
  if (statusNow.out.find("\"Connected\"") == std::string::npos) ++sessionsLost;

  std::printf("seconds                      %.0f (seed %u)\n", seconds, seed);
  std::printf("photos chosen                %zu\n", titles.size());
  std::printf("published                    %zu\n", published);
  std::printf("lost                         %zu %s\n", lost, some(missing).c_str());
  std::printf("sent twice beyond retries    %zu (duplicate items %zu; upload requests received %lld, attempts "
              "journalled %lld, the difference the bearer retries after a refused or expired token)\n",
              twice, duplicates, static_cast<long long>(received), static_cast<long long>(attempts));
  std::printf("sessions lost                %d (of %d status checks and one at the end)\n", sessionsLost.load(),
              statusChecks.load());
  std::printf("journals disagreeing         %zu (of %zu; %zu left unfinished); photos published that no journal "
              "records as published: %zu %s\n",
              disagreeing, journals.size(), unfinished, unknown.size(), some(unknown).c_str());
  std::printf("along the way                %d terminal publishes (%d killed, %d run again), %d resumes at the end, %d batches "
              "listings (%d failed), watch: %zu gave up / %zu going on again, exit %d\n",
              publishes.load(), kills.load(), rerun, resumes, batchesRuns.load(), batchesFailed.load(),
              countLines(watchLog, "\"gave_up\""), countLines(watchLog, "\"publishing_again\""),
              WIFEXITED(watchStatus) ? WEXITSTATUS(watchStatus) : -1);
  const auto oneLine = [](std::string text) {
    for (auto& c : text)
      if (c == '\n') c = ' ';
    return text.substr(0, 300);
  };
  if (!firstListingFailure.empty()) std::printf("first failed listing         %s\n", oneLine(firstListingFailure).c_str());
  if (!firstStatusFailure.empty()) std::printf("first status not connected   %s\n", oneLine(firstStatusFailure).c_str());
  const bool sound = lost == 0 && twice == 0 && sessionsLost.load() == 0 && disagreeing == 0 && unknown.empty();
  return sound ? 0 : 1;
}
