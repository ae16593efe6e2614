// plinthmark watch against the real sandbox, on real folders: photos are published once they are
// whole and only once, through kills, outages, floods and folders that come and go. Each test
// waits for the watch's own events (--json), never on the clock.
#include <linux/capability.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/sandbox_fixture.h"
#include "support/camera_fixtures.h"

namespace e2e {
namespace {

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";

// Whether another process of the same user, without the right to trace any process, may attach to
// `pid` (and so read its memory). The probe drops CAP_SYS_PTRACE, which a test run as root holds.
bool attachableBySameUser(pid_t pid) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    if (::syscall(SYS_capget, &header, capabilities) == 0) {
      capabilities[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
      ::syscall(SYS_capset, &header, capabilities);
    }
    // Seized, not stopped; the kernel lets go when the probe ends.
    ::_exit(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : 1);
  }
  const int status = testing_host::waitForExit(probe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
// A short settle and back-off, so that the tests need not wait for a person's seconds.
const std::vector<std::string> kQuick = {"--settle", "0.2", "--retry-wait", "0.02"};

// What a watch prints on its standard output: JSON events (--json), or lines of text.
enum class Printed { json, text };

// A running watch: its events as they come, read from its standard output.
class RunningWatch {
 public:
  RunningWatch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const fs::path& errors, Printed printed = Printed::json, const std::vector<std::string>& prefix = {})
      : printed_(printed) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> line = args;
    fs::path program = testing_host::buildDir() / "plinthmark";
    if (!prefix.empty()) {
      // Run through another program (unshare): it is given ours as an argument.
      line.insert(line.begin(), program.string());
      line.insert(line.begin(), prefix.begin() + 1, prefix.end());
      program = prefix.front();
    }
    pid_ = testing_host::spawnProgram(program, line, env, files);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    out_ = out[0];
  }
  ~RunningWatch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      testing_host::waitForExit(pid_);
    }
    if (out_ >= 0) ::close(out_);
  }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<json>& events() const { return events_; }
  const std::vector<std::string>& lines() const { return lines_; }

  // The first event (of all read so far, then of those to come) that `wanted` accepts; null when
  // none came within two minutes or the watch ended first.
  json waitFor(const std::function<bool(const json&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (wanted(events_[seen])) return events_[seen];
      }
      if (std::chrono::steady_clock::now() > deadline || !read(deadline)) return nullptr;
    }
  }
  json waitFor(const std::string& event, const std::string& file = "") {
    return waitFor([&](const json& e) {
      return e.value("event", "") == event && (file.empty() || e.value("file", "") == file);
    });
  }
  // How many events of this kind came for `file` (or for any file).
  std::size_t count(const std::string& event, const std::string& file = "") const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const json& e) {
      return e.value("event", "") == event && (file.empty() || e.value("file", "") == file);
    }));
  }

  // The first line of text that holds `part`, waiting for it as waitFor does; empty when none came.
  std::string waitForLine(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].find(part) != std::string::npos) return lines_[seen];
      }
      if (std::chrono::steady_clock::now() > deadline || !read(deadline)) return "";
    }
  }

  // Sends `signal` and waits for the end; the exit status, -1 for a signal's death.
  int stop(int signal = SIGINT) {
    ::kill(pid_, signal);
    return finish();
  }
  // Waits for the watch to end by itself; its exit status.
  int finish() {
    while (read(std::chrono::steady_clock::now() + std::chrono::minutes(2))) {
    }
    const int status = testing_host::waitForExit(pid_);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Killed at once; what it printed before is read all the same.
  void kill9() { stop(SIGKILL); }

 private:
  // Reads what the watch printed; false once it has closed its output.
  bool read(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{out_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos; pending_.erase(0, newline + 1)) {
      lines_.push_back(pending_.substr(0, newline));
      if (printed_ == Printed::text) continue;
      const json event = json::parse(pending_.substr(0, newline), nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << "not one JSON line: " << pending_.substr(0, newline);
      if (!event.is_discarded()) events_.push_back(event);
    }
    return true;
  }

  Printed printed_;
  pid_t pid_ = 0;
  int out_ = -1;
  std::string pending_;
  std::vector<json> events_;
  std::vector<std::string> lines_;
};

// However a test ends, a shell waiting to read from `fifo` is let go of: the end of its input ends it.
struct LetGo {
  fs::path fifo;
  ~LetGo() {
    const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (end >= 0) ::close(end);
  }
};

class Watch : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    signInWithToken();
    ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
    fs::create_directories(hot_);
    fs::create_directories(staging_);
  }

  std::unique_ptr<RunningWatch> watch(std::vector<std::string> extra = {}, const fs::path& folder = {}) {
    std::vector<std::string> args = {"--json", "watch"};
    args.insert(args.end(), kQuick.begin(), kQuick.end());
    if (std::find(extra.begin(), extra.end(), "--jobs") == extra.end()) extra.insert(extra.end(), {"--jobs", "2"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((folder.empty() ? hot_ : folder).string());
    auto running = std::make_unique<RunningWatch>(args, env_, errors_);
    EXPECT_FALSE(running
                     ->waitFor([](const json& e) {
                       return e.value("event", "") == "watching" || e.value("event", "") == "scanning";
                     })
                     .is_null())
        << testing_host::readFile(errors_);
    return running;
  }

  // A small photo of its own (distinct bytes, so a distinct key), as a PPM made by hand: fast to make
  // by the hundred. Made in the staging folder.
  fs::path staged(const std::string& name, int seed) {
    std::string bytes = "P6\n16 12\n255\n";
    for (int i = 0; i < 16 * 12; ++i) {
      bytes += static_cast<char>((seed * 7 + i) & 0xFF);
      bytes += static_cast<char>((seed / 256 + i * 3) & 0xFF);
      bytes += static_cast<char>(seed & 0xFF);
    }
    const fs::path path = staging_ / name;
    testing_host::writeFile(path, bytes);
    return path;
  }
  // Moved into the watched folder whole, as a camera tool or an export does.
  fs::path drop(const std::string& name, int seed) {
    const fs::path target = hot_ / name;
    fs::rename(staged(name, seed), target);
    return target;
  }

  std::int64_t uploadsReceived() {
    const json counters = sandbox_.admin("GET", "counters");
    return counters.is_object() ? counters.value("POST /api/v1/media", std::int64_t{0}) : 0;
  }
  std::set<std::string> distinctKeys(const json& media) {
    std::set<std::string> keys;
    for (const auto& item : media) keys.insert(item["idempotency_key"].get<std::string>());
    return keys;
  }
  void fault(const json& script) {
    json body = script;
    body["path"] = "/api/v1/media";
    ASSERT_FALSE(sandbox_.admin("POST", "faults", body).is_null()) << body;
  }

  fs::path hot_ = home_.path() / "hot";
  fs::path staging_ = home_.path() / "staging";
  fs::path errors_ = home_.path() / "watch.err";
};

// A watch holds a token for hours: it writes no core file and lets no other process of the user in.
TEST_F(Watch, APublishingProcessIsNeitherDumpableNorTraceable) {
  const auto running = watch();
  const fs::path photo = drop("held.ppm", 1);
  ASSERT_FALSE(running->waitFor("published", photo.string()).is_null()) << testing_host::readFile(errors_);
  const std::string proc = "/proc/" + std::to_string(running->pid());

  const std::string limits = testing_host::readFile(proc + "/limits");
  const auto core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos) << limits;
  std::istringstream coreLine(limits.substr(core + std::string("Max core file size").size()));
  std::string soft;
  coreLine >> soft;
  EXPECT_EQ(soft, "0") << limits;
  // The kernel gives a process that may not be dumped to root, whoever runs it.
  struct stat status {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_FALSE(attachableBySameUser(running->pid()));

  // The probe itself can tell: an ordinary process of the same user lets it in.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t ordinary = ::fork();
  if (ordinary == 0) {
    char byte;
    ::close(gate[1]);
    ::_exit(static_cast<int>(::read(gate[0], &byte, 1)));
  }
  ::close(gate[0]);
  EXPECT_TRUE(attachableBySameUser(ordinary));
  ::close(gate[1]);
  testing_host::waitForExit(ordinary);
  EXPECT_EQ(running->stop(), 0);
}

TEST_F(Watch, AFileWrittenSlowlyInPiecesIsPublishedOnceAfterItIsComplete) {
  auto running = watch();
  const std::string whole = testing_host::readFile(makePhoto("slow.jpg", 900, 600));
  const fs::path file = hot_ / "slow.jpg";
  {
    std::ofstream writer(file, std::ios::binary);
    writer << whole.substr(0, whole.size() / 2) << std::flush;
    ASSERT_FALSE(running->waitFor("arriving", file.string()).is_null());
    // Another photo goes all the way through meanwhile: long enough for the half one to have
    // been taken, had an open file been taken.
    const fs::path marker = drop("marker.ppm", 1);
    ASSERT_FALSE(running->waitFor("published", marker.string()).is_null()) << testing_host::readFile(errors_);
    EXPECT_EQ(running->count("rendering", file.string()), 0u);
    writer << whole.substr(whole.size() / 2) << std::flush;
  }
  const json published = running->waitFor("published", file.string());
  ASSERT_FALSE(published.is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->count("published", file.string()), 1u);
  EXPECT_EQ(running->stop(), 0);

  // What went out was the whole photo: publishing it now creates nothing new.
  ASSERT_EQ(sandbox_.media().size(), 2u);
  const json again = parse(plinthmark({"--json", "publish", file.string()}));
  EXPECT_EQ(again["published"], 1);
  EXPECT_EQ(sandbox_.media().size(), 2u);
  expectNoSecretIn(testing_host::readFile(errors_));
}

TEST_F(Watch, MovedInPublishedARenamedDownloadOnceAndANonPhotoSkippedWithALine) {
  auto running = watch();
  const fs::path moved = drop("moved.ppm", 2);
  // A download: written under a temporary name, then renamed.
  const fs::path part = hot_ / "download.ppm.part";
  testing_host::writeFile(part, testing_host::readFile(staged("download.ppm", 3)));
  ASSERT_FALSE(running->waitFor("skipped", part.string()).is_null());
  const fs::path download = hot_ / "download.ppm";
  fs::rename(part, download);
  const fs::path notes = hot_ / "notes.jpg";
  testing_host::writeFile(notes, "Shot list: the bride, the cake, the car.\n");

  ASSERT_FALSE(running->waitFor("published", moved.string()).is_null()) << testing_host::readFile(errors_);
  ASSERT_FALSE(running->waitFor("published", download.string()).is_null());
  const json skipped = running->waitFor("skipped", notes.string());
  ASSERT_FALSE(skipped.is_null());
  EXPECT_EQ(skipped["reason"], "not_photo");
  EXPECT_EQ(running->waitFor("skipped", part.string())["reason"], "temporary");
  EXPECT_EQ(running->stop(), 0);
  const json stopped = running->events().back();
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_EQ(stopped["published"], 2);
  EXPECT_EQ(stopped["failed"], 0);

  EXPECT_EQ(running->count("published", download.string()), 1u);
  EXPECT_EQ(running->count("skipped", part.string()), 1u);
  EXPECT_EQ(running->count("skipped", notes.string()), 1u);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 2u) << media;
  for (const auto& item : media) EXPECT_EQ(item["portfolio_id"], kLandscapes);
}

// As a tethering program fills a folder: raw files, each with a sidecar and a camera's thumbnail.
TEST_F(Watch, ATetheredRawFileIsPublishedItsSidecarAndThumbnailNever) {
  auto running = watch();
  const fs::path staged = staging_ / "IMG_0001.CR3.dng";
  camera_fixtures::writeDNG(staged, {.previewLongEdge = 2048});
  const fs::path raw = hot_ / "IMG_0001.DNG";
  const fs::path thumbnail = hot_ / "IMG_0001.THM";
  const fs::path sidecar = hot_ / "IMG_0001.xmp";
  // A camera's thumbnail is a JPEG, and a sidecar may well be written first.
  testing_host::writeFile(sidecar, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>\n");
  fs::copy_file(makePhoto("thumb.jpg", 160, 120), thumbnail);
  fs::rename(staged, raw);
  const json published = running->waitFor("published", raw.string());
  ASSERT_FALSE(published.is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->waitFor("skipped", thumbnail.string())["reason"], "not_photo");
  EXPECT_EQ(running->waitFor("skipped", sidecar.string())["reason"], "not_photo");
  EXPECT_EQ(running->stop(), 0);
  const json media = sandbox_.media();
  ASSERT_EQ(media.size(), 1u) << media;
  EXPECT_EQ(media[0]["filename"], "IMG_0001.jpg");
}

TEST_F(Watch, ExistingPhotosArePublishedOnceAndOnATerminalEachGetsALine) {
  drop("one.ppm", 4);
  drop("two.ppm", 5);
  testing_host::writeFile(hot_ / ".hidden.ppm", testing_host::readFile(staged("hidden.ppm", 6)));
  // In text: a line per photo; stopped with SIGTERM as a service manager stops it.
  std::vector<std::string> args = {"watch"};
  args.insert(args.end(), kQuick.begin(), kQuick.end());
  args.push_back(hot_.string());
  {
    RunningWatch text(args, env_, errors_, Printed::text);
    EXPECT_NE(text.waitForLine("Published  one.ppm  http"), "") << testing_host::readFile(errors_);
    EXPECT_NE(text.waitForLine("Published  two.ppm  http"), "");
    EXPECT_NE(text.waitForLine("Left alone .hidden.ppm: a temporary name"), "");
    EXPECT_EQ(text.stop(SIGTERM), 0);
    EXPECT_EQ(text.lines().back(), "Stopped: 2 published, 0 failed.");
  }
  EXPECT_EQ(sandbox_.media().size(), 2u);
  const std::string notes = testing_host::readFile(errors_);
  EXPECT_NE(notes.find("Watching " + hot_.string() + "; Ctrl-C stops."), std::string::npos) << notes;
  EXPECT_NE(notes.find("Stopping: the photos in progress finish"), std::string::npos) << notes;

  // Started again: what it published before is left alone, and a photo rewritten with the same
  // bytes goes again under the same key, creating nothing new.
  const std::int64_t before = uploadsReceived();
  auto running = watch();
  const fs::path one = hot_ / "one.ppm";
  const std::string bytes = testing_host::readFile(one);
  testing_host::writeFile(one, bytes);
  ASSERT_FALSE(running->waitFor("published", one.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(running->count("published"), 1u) << "two.ppm was published by the first run";
  EXPECT_EQ(uploadsReceived(), before + 1);
  EXPECT_EQ(sandbox_.media().size(), 2u);
}

TEST_F(Watch, NewOnlyLeavesWhatWasThereWhenTheWatchFirstBegan) {
  drop("old.ppm", 7);
  auto running = watch({"--new-only"});
  const fs::path fresh = drop("fresh.ppm", 8);
  ASSERT_FALSE(running->waitFor("published", fresh.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  // A photo that came while it was stopped is new to it, although it keeps an older file time (moved
  // within the file system, copied with rsync -a); the old one stays left alone.
  const fs::path meanwhile = drop("meanwhile.ppm", 9);
  fs::last_write_time(meanwhile, fs::last_write_time(hot_ / "old.ppm") - std::chrono::hours(24 * 365));
  running = watch({"--new-only"});
  ASSERT_FALSE(running->waitFor("published", meanwhile.string()).is_null());
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(running->count("published"), 1u);
  EXPECT_EQ(sandbox_.media().size(), 2u);
}

TEST_F(Watch, FiveHundredFilesDroppedAtOnceAreAllPublishedOnce) {
  constexpr int kFiles = 500;
  std::vector<fs::path> staged;
  for (int i = 0; i < kFiles; ++i) staged.push_back(this->staged("flood" + std::to_string(i) + ".ppm", 100 + i));
  auto running = watch();
  for (const auto& file : staged) fs::rename(file, hot_ / file.filename());
  std::size_t published = 0;
  ASSERT_FALSE(running
                   ->waitFor([&](const json& e) {
                     published += e.value("event", "") == "published";
                     return published == kFiles;
                   })
                   .is_null())
      << published << " published\n"
      << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  for (const auto& file : staged) EXPECT_EQ(running->count("published", (hot_ / file.filename()).string()), 1u);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(distinctKeys(media).size(), static_cast<std::size_t>(kFiles));
}

TEST_F(Watch, WhileTheServiceIsDownPhotosWaitAndAllGoOnceItIsBack) {
  auto running = watch({"--jobs", "1"});
  // Down: every upload is answered 503 until the script is cleared.
  fault({{"count", 100000}, {"status", 503}});
  std::vector<fs::path> files;
  for (int i = 0; i < 6; ++i) files.push_back(drop("outage" + std::to_string(i) + ".ppm", 700 + i));
  ASSERT_FALSE(running->waitFor([](const json& e) { return e.value("event", "") == "retrying" && e["attempt"] >= 3; })
                   .is_null());
  EXPECT_EQ(running->count("published"), 0u);
  // While the photos at work wait for the service, the others wait in the queue: the service is
  // not hammered with every photo that arrives.
  std::set<std::string> tried;
  for (const auto& e : running->events())
    if (e.value("event", "") == "publishing") tried.insert(e["file"].get<std::string>());
  EXPECT_LE(tried.size(), 4u) << "with one worker, at most two waiting and two at hand";

  ASSERT_NE(sandbox_.admin("DELETE", "faults"), nullptr);
  for (const auto& file : files) {
    ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << testing_host::readFile(errors_);
  }
  EXPECT_EQ(running->stop(), 0);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), files.size());
  EXPECT_EQ(distinctKeys(media).size(), files.size());
}

TEST_F(Watch, WhenTheServiceStopsAndStartsAgainAtItsAddressPhotosWaitAndGo) {
  auto running = watch();
  sandbox_.stop();
  const fs::path file = drop("unreachable.ppm", 800);
  ASSERT_FALSE(running->waitFor("retrying", file.string()).is_null()) << testing_host::readFile(errors_);
  ASSERT_TRUE(sandbox_.restart()) << testing_host::readFile(home_.path() / "sandbox.log");
  ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(sandbox_.media().size(), 1u);
}

TEST_F(Watch, KilledMidWatchAndStartedAgainNothingIsLostOrDoubled) {
  // Two uploads go through; the third stalls, and the watch is killed while it is on the wire.
  fault({{"count", 2}});
  fault({{"count", 1}, {"delay_ms", 5000}});
  auto running = watch({"--jobs", "1"});
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(drop("kill" + std::to_string(i) + ".ppm", 900 + i));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (uploadsReceived() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(uploadsReceived(), 3);
  // Its journal writes the first two down while the third is on the wire (it writes what it is
  // told within a fraction of a second), listed again and again until it has.
  int journalled = 0;
  json listed;
  for (int tries = 0; tries < 1000 && journalled < 2; ++tries) {
    journalled = 0;
    listed = parse(plinthmark({"batches", "--json"}))["batches"];
    for (const auto& batch : listed) journalled += batch.value("published", 0);
  }
  ASSERT_EQ(journalled, 2) << listed;
  running->kill9();
  std::set<std::string> before;
  for (const auto& e : running->events())
    if (e.value("event", "") == "published") before.insert(e["file"].get<std::string>());
  EXPECT_EQ(before.size(), 2u);

  running = watch();
  for (const auto& file : files) {
    if (before.contains(file.string())) continue;
    ASSERT_FALSE(running->waitFor("published", file.string()).is_null())
        << file << "\n"
        << testing_host::readFile(errors_);
  }
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(running->count("published"), files.size() - before.size()) << "the published ones are not sent again";
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), files.size()) << media;
  EXPECT_EQ(distinctKeys(media).size(), files.size());
  // Each photo once over both runs, but for the one in doubt, sent again under its own key.
  EXPECT_LE(uploadsReceived(), static_cast<std::int64_t>(files.size()) + 1);
}

TEST_F(Watch, APhotoRefusedForGoodIsTriedOnceMoreAtTheNextStart) {
  auto running = watch();
  fault({{"count", 1}, {"status", 422}, {"body", R"({"error":"Upload rejected","code":"upload_rejected"})"}});
  const fs::path file = drop("refused.ppm", 1200);
  const json failed = running->waitFor("failed", file.string());
  ASSERT_FALSE(failed.is_null()) << testing_host::readFile(errors_);
  EXPECT_FALSE(failed["retryable"]);
  EXPECT_EQ(running->count("retrying", file.string()), 0u) << "a refusal is not retried";
  EXPECT_EQ(running->stop(), 1) << "a photo failed for good";
  EXPECT_EQ(running->events().back()["failed"], 1);

  // Whatever refused it may have been put right since.
  running = watch();
  ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(sandbox_.media().size(), 1u);
}

// Photo after photo refused alike: the batch gives up, says so once, and the watch pauses and goes
// on by itself once what refused them is put right, without a restart.
TEST_F(Watch, ABatchThatGivesUpSaysSoAndTheWatchGoesOnOnceTheFailurePasses) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
  };
  const std::vector<Case> cases = {
      {"a service failing every upload",
       [&] { fault({{"count", 100000}, {"status", 500}}); },
       [&] { ASSERT_NE(sandbox_.admin("DELETE", "faults"), nullptr); }},
      {"a token refused",
       [&] { ASSERT_EQ(plinthmark({"set", "token"}, "plmk_pat_refused000000000000\n").exitStatus, 0); },
       [&] { ASSERT_EQ(plinthmark({"set", "token"}, token_ + "\n").exitStatus, 0); }},
  };
  int seed = 1300;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // A pause of 5 s (five first retry waits): what refused the photos is put right while the watch
    // is paused, before the batch that gave up goes again.
    std::vector<std::string> args = {"--json", "watch", "--settle", "0.2", "--retry-wait", "1", "--jobs", "1",
                                     hot_.string()};
    auto running = std::make_unique<RunningWatch>(args, env_, errors_);
    ASSERT_FALSE(running->waitFor("watching").is_null()) << testing_host::readFile(errors_);
    each.breakIt();
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) files.push_back(drop("refused" + std::to_string(seed) + "-" + std::to_string(i) + ".ppm", seed + i));
    const json gaveUp = running->waitFor("gave_up");
    ASSERT_FALSE(gaveUp.is_null()) << testing_host::readFile(errors_);
    EXPECT_FALSE(gaveUp["message"].get<std::string>().empty());
    EXPECT_GT(gaveUp["retry_in"].get<double>(), 0);
    // Photos keep arriving while it is paused; then what refused them is put right while it runs.
    const fs::path next = drop("next" + std::to_string(seed) + ".ppm", seed + 5);
    files.push_back(next);
    seed += 10;
    each.mendIt();
    ASSERT_FALSE(running->waitFor("publishing_again").is_null()) << testing_host::readFile(errors_);
    for (const auto& file : files) {
      ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << file << testing_host::readFile(errors_);
    }
    EXPECT_EQ(running->stop(), 0);
    const json stopped = running->events().back();
    EXPECT_EQ(stopped["published"], files.size()) << stopped;
    EXPECT_EQ(stopped["failed"], 0) << "what gave up went through in the end";
    EXPECT_EQ(stopped["left"], 0);
    for (const auto& file : files) EXPECT_EQ(running->count("published", file.string()), 1u) << file;
  }
  EXPECT_EQ(distinctKeys(sandbox_.media()).size(), 10u);
  expectNoSecretIn(testing_host::readFile(errors_));
}

TEST_F(Watch, APhotoRefusedForGoodIsSentOnceAtTheNextStartBesideTheBatchResumed) {
  auto running = watch({"--jobs", "1"});
  fault({{"count", 1}, {"status", 422}, {"body", R"({"error":"Upload rejected","code":"upload_rejected"})"}});
  const fs::path refused = drop("refused.ppm", 1400);
  ASSERT_FALSE(running->waitFor("failed", refused.string()).is_null()) << testing_host::readFile(errors_);
  // The same batch is left unfinished: a photo waits for the service when the watch stops.
  fault({{"count", 100000}, {"status", 503}});
  const fs::path waiting = drop("waiting.ppm", 1401);
  ASSERT_FALSE(running->waitFor("retrying", waiting.string()).is_null());
  EXPECT_EQ(running->stop(), 1);
  EXPECT_EQ(running->events().back()["left"], 1);
  ASSERT_NE(sandbox_.admin("DELETE", "faults"), nullptr);

  const std::int64_t before = uploadsReceived();
  running = watch({"--jobs", "1"});
  ASSERT_FALSE(running->waitFor("published", refused.string()).is_null()) << testing_host::readFile(errors_);
  ASSERT_FALSE(running->waitFor("published", waiting.string()).is_null());
  EXPECT_EQ(running->stop(), 0);
  EXPECT_EQ(uploadsReceived(), before + 2) << "each sent once: by the resume, not by the scan as well";
  EXPECT_EQ(sandbox_.media().size(), 2u);
}

TEST_F(Watch, LeftCountsThePhotosTakenFromTheFolderButNotYetInABatch) {
  fault({{"count", 100000}, {"status", 503}});
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(drop("stuck" + std::to_string(i) + ".ppm", 1500 + i));
  // Found together by the first scan, they are ready together: the first one at work means all are.
  auto running = watch({"--jobs", "1"});
  ASSERT_FALSE(running->waitFor([](const json& e) { return e.value("event", "") == "retrying" && e["attempt"] >= 2; })
                   .is_null())
      << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  const json stopped = running->events().back();
  EXPECT_EQ(stopped["published"], 0);
  EXPECT_EQ(stopped["left"], files.size()) << stopped;

  ASSERT_NE(sandbox_.admin("DELETE", "faults"), nullptr);
  running = watch();
  for (const auto& file : files) ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << file;
  EXPECT_EQ(running->stop(), 0);
}

TEST_F(Watch, ARecordThatCannotBeWrittenStopsTheWatchAtOnceWithWhy) {
  auto running = watch();
  // Its record replaced by a folder: the next batch cannot be written down in it.
  const fs::path watches = home_.path() / ".local" / "state" / "plinthmark" / "watches";
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(watches))
    if (entry.path().extension() == ".json") records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  fs::remove(records[0]);
  fs::create_directories(records[0] / "in-the-way");
  const fs::path file = drop("unrecorded.ppm", 1600);
  EXPECT_EQ(running->finish(), 1);
  const json stopped = running->events().back();
  EXPECT_EQ(stopped["event"], "stopped");
  EXPECT_NE(stopped.value("message", "").find("Cannot keep the watch's record"), std::string::npos) << stopped;
  EXPECT_EQ(stopped["left"], 1) << "the photo goes at the next start";
  EXPECT_NE(testing_host::readFile(errors_).find("plinthmark: Cannot keep the watch's record"), std::string::npos);
  EXPECT_EQ(sandbox_.media().size(), 0u);
}

TEST_F(Watch, AJournalThatCouldNotBeStartedIsTriedAgainWithTheNextPhoto) {
  auto running = watch();
  // No place for journals: a file where their folder goes.
  const fs::path journals = home_.path() / ".local" / "state" / "plinthmark" / "batches";
  fs::remove_all(journals);
  testing_host::writeFile(journals, "in the way\n");
  const fs::path first = drop("unjournalled.ppm", 1700);
  ASSERT_FALSE(running->waitFor("not_journalled").is_null()) << testing_host::readFile(errors_);
  ASSERT_FALSE(running->waitFor("published", first.string()).is_null()) << testing_host::readFile(errors_);
  // The place is back: the next photo is journalled, in a batch of its own.
  fs::remove(journals);
  const fs::path second = drop("journalled.ppm", 1701);
  ASSERT_FALSE(running->waitFor("published", second.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
  // Only the second is journalled, in a batch of its own.
  const json batches = parse(plinthmark({"--json", "batches"}));
  ASSERT_EQ(batches["batches"].size(), 1u) << batches;
  EXPECT_EQ(batches["batches"][0]["total"], 1) << batches;
  EXPECT_EQ(batches["batches"][0]["published"], 1) << batches;
}

TEST_F(Watch, OneWatchPerFolderWhateverItsOptions) {
  auto running = watch();
  // Another portfolio, another way of publishing: still the same folder.
  const Outcome second = plinthmark({"watch", "--as-is", "--portfolio", "pf_other", hot_.string()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find(hot_.string() + " is watched already (by process " + std::to_string(running->pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(running->stop(), 0);
}

TEST_F(Watch, ADriveMountedOverTheWatchedFolderIsWatchedInItsPlace) {
  // A mount namespace of its own, where a folder can be mounted without touching the machine's.
  if (testing_host::runProgram("/usr/bin/unshare", {"-Urm", "true"}, env_).exitStatus != 0) {
    GTEST_SKIP() << "user and mount namespaces are not available here";
  }
  const fs::path drive = home_.path() / "drive";
  fs::create_directories(drive);
  const fs::path go = home_.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const LetGo letGo{go};
  // The watch runs in the namespace; beside it, a shell that mounts the drive when told to.
  const std::string command = "(read line < '" + go.string() + "' && mount --bind '" + drive.string() + "' '" +
                              hot_.string() + "') & exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"--json", "watch"};
  args.insert(args.end(), kQuick.begin(), kQuick.end());
  args.push_back(hot_.string());
  RunningWatch running(args, env_, errors_, Printed::json, {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", command});
  ASSERT_FALSE(running.waitFor("watching").is_null()) << testing_host::readFile(errors_);
  // On the drive before it is mounted: found by the scan of the folder it now is.
  const fs::path before = drive / "on-the-drive.ppm";
  fs::rename(staged("on-the-drive.ppm", 1800), before);
  std::ofstream(go) << "go\n";
  const json rescanned = running.waitFor("rescanned");
  ASSERT_FALSE(rescanned.is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(rescanned["why"], "mount");
  ASSERT_FALSE(running.waitFor("published", (hot_ / "on-the-drive.ppm").string()).is_null())
      << testing_host::readFile(errors_);
  // And what is written there afterwards.
  fs::rename(staged("after-the-mount.ppm", 1801), drive / "after-the-mount.ppm");
  ASSERT_FALSE(running.waitFor("published", (hot_ / "after-the-mount.ppm").string()).is_null())
      << testing_host::readFile(errors_);
  EXPECT_EQ(running.stop(), 0);
}

TEST_F(Watch, ABatchThatGivesUpIsToldOnTheDesktopOncePerCause) {
  if (testing_host::runProgram("/bin/sh", {"-c", "command -v dbus-run-session"}, env_).exitStatus != 0) {
    GTEST_SKIP() << "dbus-run-session is not installed";
  }
  const fs::path record = home_.path() / "notifications.jsonl";
  const fs::path ready = home_.path() / "ready";
  const fs::path pidFile = home_.path() / "watch.pid";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // A session bus of its own that starts no service on demand (no keyring: the token stays in its
  // file), where the stand-in is the desktop's notification service; the watch starts once it answers.
  const fs::path busFolder = home_.path() / "bus";
  fs::create_directories(busFolder);
  const fs::path busConfig = home_.path() / "bus.conf";
  testing_host::writeFile(busConfig, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>unix:dir=" +
                                         busFolder.string() +
                                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
  const std::string command = std::string("'") + NOTIFICATION_RECORDER + "' '" + record.string() + "' '" +
                              ready.string() + "' & read line < '" + ready.string() + "' && echo $$ > '" +
                              pidFile.string() + "' && exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"--json", "watch", "--jobs", "1"};
  args.insert(args.end(), kQuick.begin(), kQuick.end());
  args.push_back(hot_.string());
  RunningWatch running(args, env_, errors_, Printed::json, {"/usr/bin/dbus-run-session", "--config-file=" + busConfig.string(), "--", "/bin/sh", "-c", command});
  const LetGo letGo{ready};
  // The watch is the shell's own process once it runs: stopped directly, its bus ends with it.
  struct StopWatch {
    fs::path pidFile;
    ~StopWatch() {
      const int pid = std::atoi(testing_host::readFile(pidFile).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } const stopWatch{pidFile};
  ASSERT_FALSE(running.waitFor("watching").is_null()) << testing_host::readFile(errors_);

  fault({{"count", 100000}, {"status", 500}});
  for (int i = 0; i < 4; ++i) drop("told" + std::to_string(i) + ".ppm", 1900 + i);
  // Given up, paused, tried again and given up again: the same cause, told once.
  std::size_t gaveUp = 0;
  ASSERT_FALSE(running
                   .waitFor([&](const json& e) {
                     gaveUp += e.value("event", "") == "gave_up";
                     return gaveUp == 2;
                   })
                   .is_null())
      << testing_host::readFile(errors_);
  const int pid = std::atoi(testing_host::readFile(pidFile).c_str());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGINT);
  EXPECT_EQ(running.finish(), 0);

  std::vector<json> told;
  std::istringstream lines(testing_host::readFile(record));
  for (std::string line; std::getline(lines, line);) told.push_back(json::parse(line));
  ASSERT_EQ(told.size(), 1u) << testing_host::readFile(record);
  EXPECT_EQ(told[0]["app"], "Plinthmark");
  EXPECT_EQ(told[0]["summary"], "Plinthmark paused publishing");
  EXPECT_NE(told[0]["body"].get<std::string>().find("HTTP 500"), std::string::npos) << told[0];
  expectNoSecretIn(testing_host::readFile(record));
}

TEST_F(Watch, TheFolderRemovedAndMadeAgainIsWatchedOn) {
  auto running = watch();
  fs::remove_all(hot_);
  ASSERT_FALSE(running->waitFor("folder_gone").is_null());
  fs::create_directories(hot_);
  ASSERT_FALSE(running->waitFor("folder_back").is_null());
  const fs::path file = drop("after.ppm", 1000);
  ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
}

TEST_F(Watch, ScanningInsteadOfInotifyStillPublishes) {
  auto running = watch({"--poll", "0.1"});
  const json scanning = running->waitFor("scanning");
  ASSERT_FALSE(scanning.is_null());
  EXPECT_EQ(scanning["why"], "asked");
  const fs::path file = drop("scanned.ppm", 1100);
  ASSERT_FALSE(running->waitFor("published", file.string()).is_null()) << testing_host::readFile(errors_);
  EXPECT_EQ(running->stop(), 0);
}

TEST_F(Watch, TheSameFoldersAreWatchedByOneProcessAtATime) {
  auto running = watch();
  const Outcome second = plinthmark({"watch", hot_.string()});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_NE(second.err.find("watched already (by process " + std::to_string(running->pid()) + ")"),
            std::string::npos)
      << second.err;
  const Outcome missing = plinthmark({"watch", (home_.path() / "nowhere").string()});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("No such folder"), std::string::npos) << missing.err;
}

TEST_F(Watch, TheSystemsLimitOfWatchesIsReportedWithWhatToDo) {
  // Its own user namespace, where the limit can be lowered without touching the machine's.
  if (testing_host::runProgram("/usr/bin/unshare", {"-Ur", "true"}, env_).exitStatus != 0) {
    GTEST_SKIP() << "user namespaces are not available here";
  }
  for (int i = 0; i < 8; ++i) fs::create_directories(hot_ / ("day" + std::to_string(i)));
  const std::string command = "echo 4 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"";
  RunningWatch limited({"watch", "--recursive", hot_.string()}, env_, errors_, Printed::text,
                       {"/usr/bin/unshare", "-Ur", "/bin/sh", "-c", command});
  EXPECT_EQ(limited.finish(), 1);
  const std::string said = testing_host::readFile(errors_);
  EXPECT_NE(said.find("limit of inotify watches (4) is reached"), std::string::npos) << said;
  EXPECT_NE(said.find("sudo sysctl fs.inotify.max_user_watches="), std::string::npos) << said;
}

// `plinthmark batches` over and over while the watch publishes: each listing opens the watch's
// journal and closes it again, and none may cut the log the watch is writing.
TEST_F(Watch, ListingBatchesOverAndOverWhileTheWatchPublishesLeavesItsJournalWhole) {
  constexpr int kPhotos = 8;
  fault({{"count", kPhotos}, {"delay_ms", 100}});
  auto running = watch({"--jobs", "1"});
  std::atomic<bool> publishing{true};
  std::atomic<int> listings{0}, failures{0};
  std::jthread lister([&] {
    while (publishing) {
      const auto listed =
          testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"batches", "--json"}, env_);
      if (listed.exitStatus != 0) ++failures;
      ++listings;
    }
  });
  std::set<std::string> files;
  for (int i = 0; i < kPhotos; ++i) files.insert(drop("listed" + std::to_string(i) + ".ppm", 1200 + i).string());
  std::size_t published = 0;
  ASSERT_FALSE(running
                   ->waitFor([&](const json& e) {
                     published += e.value("event", "") == "published" && files.count(e.value("file", ""));
                     return published == files.size();
                   })
                   .is_null())
      << testing_host::readFile(errors_);
  publishing = false;
  lister.join();
  EXPECT_EQ(running->stop(), 0);
  EXPECT_GT(listings.load(), 3);
  EXPECT_EQ(failures.load(), 0);

  int journalled = 0, left = 0;
  const json listed = parse(plinthmark({"batches", "--json"}))["batches"];
  SCOPED_TRACE(listed.dump() + "\n" + testing_host::readFile(errors_));
  for (const auto& batch : listed) {
    journalled += batch["published"].get<int>();
    left += batch["left"].get<int>();
  }
  EXPECT_EQ(journalled, kPhotos) << "the journal lost what was written after a listing";
  EXPECT_EQ(left, 0);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), static_cast<std::size_t>(kPhotos));
  EXPECT_EQ(distinctKeys(media).size(), static_cast<std::size_t>(kPhotos));
}

}  // namespace
}  // namespace e2e
