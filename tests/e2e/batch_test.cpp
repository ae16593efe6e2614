// Batches that survive failures: retries inside a run, and a journal that a killed run resumes from,
// against the real sandbox scripted to fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "e2e/sandbox_fixture.h"

namespace e2e {
namespace {

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";
// Back-off ceilings of milliseconds: the waits are real here, and the rules are tested elsewhere.
const std::vector<std::string> kQuickRetries = {"--retry-wait", "0.01"};

class Batches : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    signInWithToken();
    ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  }

  void fault(const json& script) {
    json body = script;
    body["path"] = "/api/v1/media";
    ASSERT_FALSE(sandbox_.admin("POST", "faults", body).is_null()) << body;
  }

  std::int64_t uploadsReceived() {
    const json counters = sandbox_.admin("GET", "counters");
    return counters.is_object() ? counters.value("POST /api/v1/media", std::int64_t{0}) : 0;
  }

  // Starts plinthmark without waiting for it, through `through` (a program and its arguments that
  // run plinthmark, or nothing); its output goes to files under the home folder.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& through = {}) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (home_.path() / "background.out").string();
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const auto [program, arguments] = commandLine(args, through);
    const pid_t pid = testing_host::spawnProgram(program, arguments, env_, files);
    posix_spawn_file_actions_destroy(&files);
    return pid;
  }
  Outcome runThrough(const std::vector<std::string>& through, const std::vector<std::string>& args) {
    const auto [program, arguments] = commandLine(args, through);
    Outcome outcome = testing_host::runProgram(program, arguments, env_);
    everything_ += outcome.out + outcome.err;
    return outcome;
  }
  static std::pair<fs::path, std::vector<std::string>> commandLine(const std::vector<std::string>& args,
                                                                   const std::vector<std::string>& through) {
    const fs::path plinthmark = testing_host::buildDir() / "plinthmark";
    if (through.empty()) return {plinthmark, args};
    std::vector<std::string> arguments(through.begin() + 1, through.end());
    arguments.push_back(plinthmark.string());
    arguments.insert(arguments.end(), args.begin(), args.end());
    return {through.front(), arguments};
  }

  fs::path journals() const { return home_.path() / ".local" / "state" / "plinthmark" / "batches"; }

  // Waits until the sandbox has received `count` uploads (bounded, so that a fault never hangs the suite).
  bool waitForUploads(std::int64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (uploadsReceived() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The first batch as `batches --json` lists it once `ready` holds, listed again and again while
  // `running` lives (a journal writes what it is told within a fraction of a second); null when it
  // never did.
  json listedOnce(pid_t running, const std::function<bool(const json&)>& ready) {
    for (int tries = 0; tries < 1000; ++tries) {
      const Outcome listed = plinthmark({"batches", "--json"});
      const json batches = parse(listed)["batches"];
      if (batches.is_array() && !batches.empty() && ready(batches[0])) return batches[0];
      if (::waitpid(running, nullptr, WNOHANG) != 0) break;
    }
    return nullptr;
  }

  std::vector<std::string> photos(int count, const std::string& prefix = "photo") {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
      paths.push_back(makePhoto(prefix + std::to_string(i) + ".png", 640 + i, 480).string());
    return paths;
  }

  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Every item the service holds, by idempotency key: a key twice would be a duplicate.
  std::set<std::string> distinctKeys(const json& media) {
    std::set<std::string> keys;
    for (const auto& item : media) keys.insert(item["idempotency_key"].get<std::string>());
    return keys;
  }

  // The record of published media as a new reader reads it: idempotency key to media ID.
  json record() const {
    json entries = json::object();
    std::ifstream in(home_.path() / "config" / "plinthmark" / "preferences.publishedRemoteIds.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object()) entries.update(entry);
    }
    return entries;
  }

  // Every entry of the record names the item the service holds under its key.
  void expectRecordAgreesWithService(const json& entries) {
    std::map<std::string, std::string> held;
    for (const auto& item : sandbox_.media()) held[item["idempotency_key"]] = item["id"];
    for (const auto& [key, id] : entries.items()) EXPECT_EQ(held[key], id) << key;
  }
};

TEST_F(Batches, APassingFailureIsRetriedAndCountedAndARefusalIsNot) {
  const auto files = photos(2);
  fault({{"count", 2}, {"status", 503}});
  const Outcome retried = plinthmark(join({"publish", "--json", "--jobs", "1", files[0]}, kQuickRetries));
  ASSERT_EQ(retried.exitStatus, 0) << retried.out << retried.err;
  const json document = parse(retried);
  EXPECT_EQ(document["results"][0]["status"], "published");
  EXPECT_EQ(document["results"][0]["attempts"], 3);
  EXPECT_EQ(document["retried"], 1);
  EXPECT_TRUE(document["batch"].is_string());
  EXPECT_EQ(sandbox_.media().size(), 1u);

  fault({{"count", 1}, {"status", 422}, {"body", R"({"error":"Upload rejected","code":"upload_rejected"})"}});
  const json refused = parse(plinthmark(join({"publish", "--json", files[1]}, kQuickRetries)));
  EXPECT_EQ(refused["results"][0]["status"], "failed");
  EXPECT_EQ(refused["results"][0]["attempts"], 1) << "a refusal is never retried";
  EXPECT_EQ(refused["retried"], 0);

  // Out of retries: failed, worth publishing again, and the way on is named.
  fault({{"count", 3}, {"status", 503}});
  const Outcome spent = plinthmark(join({"publish", "--retries", "1", files[1]}, kQuickRetries));
  EXPECT_EQ(spent.exitStatus, 1);
  EXPECT_NE(spent.out.find("0 published, 1 failed (1 worth publishing again)."), std::string::npos) << spent.out;
  EXPECT_NE(spent.out.find("1 photo needed a retry."), std::string::npos) << spent.out;
  EXPECT_NE(spent.out.find("plinthmark publish --resume "), std::string::npos) << spent.out;
  expectNoSecretIn(everything_);
}

TEST_F(Batches, AKilledRunIsResumedWithNothingLostAndNothingDoubled) {
  const auto files = photos(6);
  // Two uploads go through; the third stalls, and the host is killed while it is on the wire.
  fault({{"count", 2}});
  fault({{"count", 1}, {"delay_ms", 3000}});
  const pid_t running = start(join({"publish", "--jobs", "1"}, files));
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitForUploads(3));

  // Held by a live process: a second run may not take it.
  const Outcome meanwhile = plinthmark({"publish", "--resume"});
  EXPECT_EQ(meanwhile.exitStatus, 1);
  EXPECT_NE(meanwhile.err.find("being published by process " + std::to_string(running)), std::string::npos)
      << meanwhile.err;
  // Its journal writes the first two down while the third is on the wire.
  ASSERT_FALSE(listedOnce(running, [](const json& b) { return b["published"] == 2; }).is_null());

  ::kill(running, SIGKILL);
  testing_host::waitForExit(running);
  const json listed = parse(plinthmark({"batches", "--json"}));
  ASSERT_EQ(listed["batches"].size(), 1u) << listed;
  const json batch = listed["batches"][0];
  EXPECT_EQ(batch["state"], "unfinished");
  EXPECT_EQ(batch["published"], 2);
  EXPECT_EQ(batch["left"], 4);
  EXPECT_EQ(batch["portfolio_id"], kLandscapes);

  // The stored choice moves on; the batch still goes where it was meant to.
  ASSERT_EQ(plinthmark({"use", "pf_4b8e0d6c1a27"}).exitStatus, 0);
  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  const json document = parse(resumed);
  EXPECT_EQ(document["batch"], batch["id"]);
  EXPECT_EQ(document["published"], 6);
  EXPECT_EQ(document["earlier"], 2);
  ASSERT_EQ(document["results"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(document["results"][i]["file"], files[i]);
    EXPECT_EQ(document["results"][i]["status"], "published");
    EXPECT_EQ(document["results"][i]["attempts"], i < 2 ? 0 : 1) << "published photos are not sent again";
  }
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 6u) << media;
  EXPECT_EQ(distinctKeys(media).size(), 6u);
  for (const auto& item : media) EXPECT_EQ(item["portfolio_id"], kLandscapes);

  EXPECT_EQ(parse(plinthmark({"batches", "--json"}))["batches"][0]["state"], "finished");
  const Outcome nothing = plinthmark({"publish", "--resume"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_NE(nothing.err.find("no unfinished batch"), std::string::npos) << nothing.err;
}

// Two workers record what they published together; a run killed among them leaves a record of what
// it published, and the resume completes it, each photo once on the service.
TEST_F(Batches, TheRecordOfAKilledRunAgreesWithItsJournalAndTheService) {
  const auto files = photos(8);
  fault({{"count", 3}});
  fault({{"count", 1}, {"delay_ms", 3000}});
  const pid_t running = start(join({"publish", "--jobs", "2"}, files));
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitForUploads(5));
  ::kill(running, SIGKILL);
  testing_host::waitForExit(running);

  const json batch = parse(plinthmark({"batches", "--json"}))["batches"][0];
  const json recorded = record();
  // The record may run one photo ahead of the journal (it is written first), never behind it.
  EXPECT_GE(recorded.size(), batch["published"].get<std::size_t>()) << recorded << batch;
  EXPECT_LE(recorded.size(), sandbox_.media().size()) << recorded;
  expectRecordAgreesWithService(recorded);

  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_EQ(parse(resumed)["published"], 8);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 8u) << media;
  EXPECT_EQ(distinctKeys(media).size(), 8u);
  const json complete = record();
  EXPECT_EQ(complete.size(), 8u) << complete;
  expectRecordAgreesWithService(complete);
  for (const auto& [key, id] : recorded.items()) EXPECT_EQ(complete[key], id) << "a recorded entry stands";
}

TEST_F(Batches, AResumePublishesAChangedFileAsNewAndReportsAVanishedOne) {
  const auto files = photos(3);
  fault({{"count", 1}});
  fault({{"count", 2}, {"status", 503}});
  const Outcome first = plinthmark({"publish", "--jobs", "1", "--retries", "0", files[0], files[1], files[2]});
  ASSERT_EQ(first.exitStatus, 1) << first.out << first.err;
  ASSERT_EQ(sandbox_.media().size(), 1u);

  makePhoto("photo0.png", 800, 600);  // edited since it was published
  fs::remove(files[2]);
  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  EXPECT_EQ(resumed.exitStatus, 1);
  const json results = parse(resumed)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], "published");
  EXPECT_EQ(results[0]["attempts"], 1) << "a changed file is a new photo";
  EXPECT_EQ(results[1]["status"], "published");
  EXPECT_EQ(results[2]["status"], "failed");
  EXPECT_NE(results[2]["message"].get<std::string>().find("No such file"), std::string::npos) << results[2];
  EXPECT_FALSE(results[2].contains("earlier")) << "found missing by this run, not by an earlier one";
  EXPECT_EQ(parse(resumed)["left"], 1) << "it goes once it is back";
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 3u) << "the first version, the edited one, and the one that had failed";
  EXPECT_EQ(distinctKeys(media).size(), 3u);

  const json batch = parse(plinthmark({"batches", "--json"}))["batches"][0];
  EXPECT_EQ(batch["published"], 2);
  EXPECT_EQ(batch["vanished"], 1);
  EXPECT_EQ(batch["state"], "finished") << "nothing is left that could be sent";
  const Outcome text = plinthmark({"batches"});
  EXPECT_NE(text.out.find("2/3 published, 1 gone"), std::string::npos) << text.out;
}

TEST_F(Batches, AJournalThatCannotBeKeptNeverStopsThePublishing) {
  const auto files = photos(1);
  // The state folder's place is taken by a file.
  const fs::path blocked = home_.path() / "blocked";
  testing_host::writeFile(blocked, "");
  env_["XDG_STATE_HOME"] = blocked.string();
  const Outcome outcome = plinthmark({"publish", "--json", files[0]});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  const json document = parse(outcome);
  EXPECT_EQ(document["published"], 1);
  EXPECT_TRUE(document["batch"].is_null());
  EXPECT_NE(outcome.err.find("This batch cannot be resumed."), std::string::npos) << outcome.err;
  EXPECT_EQ(sandbox_.media().size(), 1u);

  // Nothing was journalled, so there is nothing to go on with, and it says so.
  const Outcome nothing = plinthmark({"publish", "--resume"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_NE(nothing.err.find("There is no unfinished batch"), std::string::npos) << nothing.err;
}

TEST_F(Batches, AResumePublishesTheFilesThatWereChosenWhateverLinkTheirPathsWentThrough) {
  // "current" leads to 2024/trip, so current/../photo-N.jpg is 2024/photo-N.jpg; the photos of the
  // same names beside "current" are other photos that nobody chose.
  const fs::path photos = home_.path() / "photos";
  std::vector<std::string> chosen, named;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "photo-" + std::to_string(i) + ".jpg";
    chosen.push_back(makePhoto("2024/" + name, 640 + i, 480).string());
    makePhoto(name, 320 + i, 240);
    named.push_back((photos / "current" / ".." / name).string());
  }
  fs::create_directories(photos / "2024" / "trip");
  fs::create_directory_symlink("2024/trip", photos / "current");
  fault({{"count", 1}});
  fault({{"count", 1}, {"status", 503}});
  const Outcome first = plinthmark({"publish", "--as-is", "--jobs", "1", "--retries", "0", named[0], named[1]});
  ASSERT_EQ(first.exitStatus, 1) << first.out << first.err;

  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  const json results = parse(resumed)["results"];
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(results[i]["file"], chosen[i]) << results[i];
  // Handed over as they are: the service holds the chosen files' bytes, and nothing else.
  std::multiset<std::uintmax_t> sent, wanted;
  for (const auto& item : sandbox_.media()) sent.insert(item["size"].get<std::uintmax_t>());
  for (const auto& file : chosen) wanted.insert(fs::file_size(file));
  EXPECT_EQ(sent, wanted);
}

TEST_F(Batches, AFailureTheUserCanMendLeavesTheBatchToAResumeThatSendsItAgain) {
  const auto files = photos(4);
  testing_host::writeFile(home_.path() / "photos" / "notes.png", "not a photo");
  const std::string notAPhoto = (home_.path() / "photos" / "notes.png").string();
  // Two photos go; then the token stops being taken.
  fault({{"count", 2}});
  fault({{"count", 2}, {"status", 429}, {"body", R"({"error":"Too many requests","code":"rate_limited"})"}});
  const Outcome limited = plinthmark(join({"publish", "--json", "--jobs", "1"}, join(files, {notAPhoto})));
  ASSERT_EQ(limited.exitStatus, 1) << limited.out << limited.err;
  const std::string id = parse(limited)["batch"];
  EXPECT_EQ(parse(limited)["left"], 2) << "the two refused for now; not the file that is no photo";
  ASSERT_EQ(plinthmark({"set", "token"}, "plmk_pat_revoked_or_never_issued\n").exitStatus, 0);
  const Outcome refused = plinthmark({"publish", "--resume", "--json"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(parse(refused).contains("hint")) << refused.out;
  json listed = parse(plinthmark({"batches", "--json"}))["batches"][0];
  EXPECT_EQ(listed["state"], "unfinished") << listed;
  EXPECT_EQ(listed["left"], 2) << listed;

  // The user does as told; the resume sends what the credential kept back, and only that.
  signInWithToken();
  const std::int64_t before = uploadsReceived();
  const Outcome resumed = plinthmark({"publish", "--resume"});
  EXPECT_EQ(resumed.exitStatus, 1) << "the file that is no photo still fails: " << resumed.out << resumed.err;
  EXPECT_EQ(uploadsReceived() - before, 2);
  EXPECT_NE(resumed.out.find("4 published, 1 failed"), std::string::npos) << resumed.out;
  // What an earlier run settled says so, failures too.
  for (const auto& file : {files[0], notAPhoto}) {
    const auto line = resumed.out.find(file);
    ASSERT_NE(line, std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.substr(line, resumed.out.find('\n', line) - line).find("(earlier)"), std::string::npos)
        << resumed.out;
  }
  EXPECT_EQ(resumed.out.find("--resume"), std::string::npos) << "nothing left that a resume would send";
  EXPECT_EQ(sandbox_.media().size(), 4u);

  // Asked for, the failed ones go again, and only they.
  const Outcome again = plinthmark({"publish", "--resume", id, "--failed", "--json"});
  const json document = parse(again);
  EXPECT_EQ(document["results"][4]["attempts"], 1) << document;
  EXPECT_FALSE(document["results"][4].contains("earlier")) << document;
  EXPECT_EQ(document["earlier"], 4);
  EXPECT_EQ(plinthmark({"publish", "--failed", files[0]}).exitStatus, 2) << "--failed goes with --resume";
}

TEST_F(Batches, PhotoAfterPhotoRefusedAlikeEndsTheRunAndThePhotosNeverStartedSayWhy) {
  const auto files = photos(6);
  fault({{"count", 6}, {"status", 401}, {"body", R"({"error":"invalid_token"})"}});
  const Outcome refused = plinthmark(join({"publish", "--jobs", "1"}, files));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(uploadsReceived(), 4) << "four alike, then nothing more is started";
  EXPECT_NE(refused.err.find("plinthmark: Photo after photo failed alike; 6 photos are left: "), std::string::npos)
      << refused.err;
  std::size_t said = 0;
  for (auto at = refused.out.find("not started (photo after photo failed alike)"); at != std::string::npos;
       at = refused.out.find("not started (photo after photo failed alike)", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 2u) << refused.out;
  EXPECT_EQ(refused.out.find("the service is not answering"), std::string::npos) << refused.out;
}

TEST_F(Batches, WhenTheServiceIsDownTheRunEndsInOneSentenceAndTheBatchWaitsForAResume) {
  const auto files = photos(12);
  fault({{"count", 100000}, {"status", 503}});
  const Outcome down =
      plinthmark(join({"publish", "--json", "--jobs", "2", "--retries", "1"}, join(files, kQuickRetries)));
  EXPECT_EQ(down.exitStatus, 1);
  const json document = parse(down);
  const std::string id = document["batch"];
  EXPECT_EQ(document["gave_up"], "The service is not answering.") << document;
  EXPECT_EQ(document["left"], 12);
  EXPECT_EQ(document["resumable"], true);
  EXPECT_GT(document["not_started"].get<int>(), 0) << "no attempts once the service was known to be down";
  EXPECT_LT(uploadsReceived(), 2 * 12);
  const std::string sentence = "The service is not answering; 12 photos are left: plinthmark publish --resume " + id;
  EXPECT_NE(down.err.find(sentence), std::string::npos) << down.err;
  EXPECT_EQ(parse(plinthmark({"batches", "--json"}))["batches"][0]["left"], 12);

  ASSERT_FALSE(sandbox_.admin("DELETE", "faults").is_null());
  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_EQ(parse(resumed)["published"], 12);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 12u);
  EXPECT_EQ(distinctKeys(media).size(), 12u);
}

TEST_F(Batches, ABatchPublishedFromAnotherPidNamespaceAndHostNameIsHeldUntilItsProcessDies) {
  // Process 1 of a PID namespace of its own, on a host of another name, as in a container.
  const std::vector<std::string> elsewhere = {
      "/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork",
      "--kill-child",     "--uts",  "/bin/sh",         "-c",    "hostname studio-laptop && exec \"$0\" \"$@\""};
  if (runThrough(elsewhere, {"status"}).exitStatus != 0) {
    GTEST_SKIP() << "this machine lets no process make user, PID and UTS namespaces of its own (unshare)";
  }
  const auto files = photos(6);
  fault({{"count", 2}});
  fault({{"count", 1}, {"delay_ms", 3000}});
  const pid_t running = start(join({"publish", "--jobs", "1"}, files), elsewhere);
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitForUploads(3));

  const Outcome meanwhile = plinthmark({"publish", "--resume"});
  EXPECT_EQ(meanwhile.exitStatus, 1);
  EXPECT_NE(meanwhile.err.find("is being published by process "), std::string::npos) << meanwhile.err;
  EXPECT_EQ(meanwhile.err.find("by process 1."), std::string::npos) << "its number inside is not ours";
  // Its journal writes the first two down while the third is on the wire.
  const json held = listedOnce(running, [](const json& b) { return b["published"] == 2; });
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held["state"], "publishing");
  EXPECT_NE(held["pid"], 1);

  ::kill(running, SIGKILL);  // and with it, the namespace
  testing_host::waitForExit(running);
  // The kernel lets go of the lock as the last process of the namespace ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (parse(plinthmark({"batches", "--json"}))["batches"][0]["state"] == "publishing" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Outcome resumed = plinthmark({"publish", "--resume", "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  EXPECT_EQ(parse(resumed)["published"], 6);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 6u);
  EXPECT_EQ(distinctKeys(media).size(), 6u);
  EXPECT_LE(uploadsReceived(), 7) << "one run at a time: only the photo in doubt went twice";
}

TEST_F(Batches, AJournalThatStopsBeingWrittenIsNeverOfferedForAResume) {
  // A disk that fills as the batch goes: no file of the run may grow past 40 KB, which the journal's
  // shared memory (32 KB) fits in and its write-ahead log soon does not.
  ::signal(SIGXFSZ, SIG_IGN);  // inherited: a write past the limit fails instead of killing
  const std::vector<std::string> smallDisk = {"/usr/bin/prlimit", "--fsize=40960"};
  std::vector<std::string> files;
  for (int i = 0; i < 30; ++i) files.push_back(makePhoto("small" + std::to_string(i) + ".jpg", 64 + i, 48).string());
  // Each upload outlasts the journal's wait for more changes to write together: its log grows with
  // every photo, and runs out of room part-way.
  fault({{"count", 30}, {"delay_ms", 80}});
  const Outcome run = runThrough(smallDisk, join({"publish", "--json", "--as-is", "--jobs", "1"}, files));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  const json document = parse(run);
  EXPECT_EQ(document["published"], 30) << "the photos go on without the journal";
  EXPECT_EQ(document["resumable"], false);
  EXPECT_TRUE(document["why_not_resumable"].is_string()) << document;
  EXPECT_NE(run.err.find("This batch cannot be resumed."), std::string::npos) << run.err;

  const json listed = parse(plinthmark({"batches", "--json"}));
  for (const auto& batch : listed["batches"]) EXPECT_EQ(batch["resumable"], false) << batch;
  EXPECT_EQ(plinthmark({"batches"}).out.find("--resume"), std::string::npos);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(journals(), error)) {
    EXPECT_FALSE(entry.path().string().ends_with("-wal")) << "left behind: " << entry.path();
  }
  const Outcome nothing = plinthmark({"publish", "--resume"});
  EXPECT_EQ(nothing.exitStatus, 1);
  EXPECT_EQ(sandbox_.media().size(), 30u);
}

// `plinthmark batches` over and over while a publish runs, with a refused resume among them: each
// opens the running batch's journal and closes it again, and none may cut its log.
TEST_F(Batches, ListingBatchesOverAndOverWhileAPublishRunsLeavesItsJournalWhole) {
  const auto files = photos(6);
  fault({{"count", 6}, {"delay_ms", 150}});  // uploads that take a while, for listings to come between
  const pid_t running = start(join({"publish", "--jobs", "1"}, files));
  ASSERT_GT(running, 0);
  int listings = 0, refusals = 0, status = 0;
  while (::waitpid(running, &status, WNOHANG) == 0) {
    const Outcome listed =
        testing_host::runProgram(testing_host::buildDir() / "plinthmark", {"batches", "--json"}, env_);
    ASSERT_EQ(listed.exitStatus, 0) << listed.err;
    ++listings;
    const json batches = parse(listed)["batches"];
    if (refusals == 0 && batches.size() == 1 && batches[0]["state"] == "publishing") {
      const Outcome refused = plinthmark({"publish", "--resume", batches[0]["id"]});
      EXPECT_EQ(refused.exitStatus, 1);
      EXPECT_NE(refused.err.find("is being published by process"), std::string::npos) << refused.err;
      ++refusals;
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing_host::readFile(home_.path() / "background.out");
  EXPECT_GT(listings, 3);
  EXPECT_EQ(refusals, 1);
  const json listed = parse(plinthmark({"batches", "--json"}))["batches"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "finished") << listed[0];
  EXPECT_EQ(listed[0]["published"], 6) << "the journal lost what was written after a listing";
  EXPECT_EQ(listed[0]["left"], 0);
  const json media = sandbox_.media();
  EXPECT_EQ(media.size(), 6u);
  EXPECT_EQ(distinctKeys(media).size(), 6u);
  const Outcome nothing = plinthmark({"publish", "--resume"});
  EXPECT_EQ(nothing.exitStatus, 1) << "nothing left to send again";
  EXPECT_EQ(uploadsReceived(), 6);
}

// The plug-in refuses a body other than the bytes its key stands for; a photo whose times are
// touched once the service has it all is published, as the service says, and not sent again.
TEST_F(Batches, APhotoTouchedWhileTheServiceAnswersIsReportedAsTheServiceKeptIt) {
  const fs::path photo = makePhoto("touched.jpg", 64, 48);
  fault({{"count", 1}, {"delay_ms", 1500}});
  const pid_t running = start(join({"publish", "--as-is", "--retries", "2", photo.string()}, kQuickRetries));
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitForUploads(1));
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), nullptr, 0), 0);  // its times only, as a viewer or a sync tool does
  const int status = testing_host::waitForExit(running);
  const std::string out = testing_host::readFile(home_.path() / "background.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("1 published, 0 failed."), std::string::npos) << out;
  EXPECT_EQ(out.find("it was not sent"), std::string::npos) << out;
  EXPECT_EQ(uploadsReceived(), 1) << "a photo the service kept is not sent again";
  EXPECT_EQ(sandbox_.media().size(), 1u);
  EXPECT_EQ(parse(plinthmark({"batches", "--json"}))["batches"][0]["published"], 1);
}

// A card pulled out before its photos' turn: they all fail now, and they are what is left, for a
// resume that names the batch once the card is back.
TEST_F(Batches, PhotosOfACardPulledOutAreLeftForAResumeOnceItIsBack) {
  const auto files = photos(3, "card");
  const fs::path card = home_.path() / "photos", away = home_.path() / "card-away";
  fs::rename(card, away);
  const Outcome pulled = plinthmark(join({"publish"}, files));
  EXPECT_EQ(pulled.exitStatus, 1);
  EXPECT_NE(pulled.out.find("0 published, 3 failed"), std::string::npos) << pulled.out;
  const std::string advice = "3 photos were not found";
  EXPECT_NE(pulled.out.find(advice), std::string::npos) << pulled.out;
  const std::string command = "plinthmark publish --resume ";
  const auto at = pulled.out.find(command);
  ASSERT_NE(at, std::string::npos) << pulled.out;
  const std::string id = pulled.out.substr(at + command.size(), pulled.out.find('\n', at) - at - command.size());
  const json listed = parse(plinthmark({"batches", "--json"}))["batches"][0];
  EXPECT_EQ(listed["id"], id);
  EXPECT_EQ(listed["vanished"], 3);

  fs::rename(away, card);
  const Outcome resumed = plinthmark({"publish", "--resume", id, "--json"});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.out << resumed.err;
  const json document = parse(resumed);
  EXPECT_EQ(document["published"], 3);
  EXPECT_EQ(document["earlier"], 0);
  EXPECT_EQ(sandbox_.media().size(), 3u);
}

// A service in maintenance that says why is as passing as one that does not.
TEST_F(Batches, AGatewayFailureThatDescribesItselfIsRetried) {
  const auto files = photos(1);
  for (const int status : {502, 503, 504}) {
    fault({{"count", 1},
           {"status", status},
           {"content_type", "application/json"},
           {"body", R"({"error":"Down for maintenance","error_description":"Back in a few minutes."})"}});
  }
  const Outcome retried = plinthmark(join({"publish", "--json", "--retries", "3", files[0]}, kQuickRetries));
  ASSERT_EQ(retried.exitStatus, 0) << retried.out << retried.err;
  const json document = parse(retried);
  EXPECT_EQ(document["results"][0]["status"], "published");
  EXPECT_EQ(document["results"][0]["attempts"], 4);
  EXPECT_EQ(sandbox_.media().size(), 1u);
}

// The state folder on a disk of its own (an ext4 image, mounted with errors=remount-ro, on a
// small tmpfs), in a mount namespace that a holder process keeps for the test's runs to enter.
class DiskOfItsOwn {
 public:
  DiskOfItsOwn(const fs::path& room, const fs::path& mountPoint, const std::map<std::string, std::string>& env)
      : room_(room), mountPoint_(mountPoint), env_(env) {
    fs::create_directories(room_);
    fs::create_directories(mountPoint_);
    auto in = common::Pipe::open(O_CLOEXEC), out = common::Pipe::open(O_CLOEXEC);
    if (!in || !out) return;
    const std::string script =
        "PATH=$PATH:/usr/sbin:/sbin; mount -t tmpfs -o size=8m tmpfs \"$0\" && truncate -s 64M \"$0/img\" && "
        "mkfs.ext4 -q -E lazy_itable_init=1,lazy_journal_init=1 \"$0/img\" && "
        "mount -o loop,errors=remount-ro,commit=1 \"$0/img\" \"$1\" && chmod 0700 \"$1\" && echo mounted && exec cat";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&files, out.write.get(), 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_ = testing_host::spawnProgram(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, room_, mountPoint_},
        env_, files);
    posix_spawn_file_actions_destroy(&files);
    in.read.reset();
    out.write.reset();
    keepAlive_ = std::move(in.write);
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out.read.get(), &c, 1) == 1) said += c;
    mounted_ = pid_ > 0 && said == "mounted\n";
  }
  ~DiskOfItsOwn() {
    keepAlive_.reset();  // the holder's cat ends, and the namespace with its mounts goes
    if (pid_ > 0) testing_host::waitForExit(pid_);
  }
  DiskOfItsOwn(const DiskOfItsOwn&) = delete;
  DiskOfItsOwn& operator=(const DiskOfItsOwn&) = delete;

  bool mounted() const { return mounted_; }
  // Runs a program and its arguments inside the namespace.
  std::vector<std::string> through() const {
    return {"/usr/bin/nsenter", "--target", std::to_string(pid_), "--mount", "--"};
  }
  // Runs a shell script inside the namespace, with the room as $0 and the mount point as $1.
  int shell(const std::string& script) const {
    auto line = through();
    line.insert(line.end(), {"/bin/sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; " + script, room_, mountPoint_});
    return testing_host::runProgram(line.front(), {line.begin() + 1, line.end()}, env_).exitStatus;
  }

 private:
  fs::path room_, mountPoint_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = 0;
  common::FileDescriptor keepAlive_;
  bool mounted_ = false;
};

// A disk that fails part-way through a batch (full beneath its file system, which then turns
// read-only, as errors=remount-ro does): the run says the batch cannot be resumed, the list says
// so too with the system's reason, and a resume sends nothing while the disk is as it is.
TEST_F(Batches, AJournalOnADiskThatFailsMidBatchIsNeverOfferedWhileItCannotBeWritten) {
  DiskOfItsOwn disk(home_.path() / "room", home_.path() / ".local" / "state", env_);
  if (!disk.mounted()) GTEST_SKIP() << "this machine lets no test mount a disk of its own (root, loop devices)";
  const auto files = photos(6);
  fault({{"count", 2}});
  fault({{"count", 1}, {"delay_ms", 3000}});
  const pid_t running = start(join({"publish", "--json", "--jobs", "1"}, files), disk.through());
  ASSERT_GT(running, 0);
  ASSERT_TRUE(waitForUploads(3));
  // Its room fills, a flush fails, and the file system refuses writes from then on.
  ASSERT_EQ(disk.shell("dd if=/dev/zero of=\"$0/filler\" bs=1M 2>/dev/null; i=0; "
                       "while touch \"$1/probe\" 2>/dev/null; do sync -f \"$1\" 2>/dev/null; i=$((i+1)); "
                       "[ $i -lt 2000 ] || exit 1; done"),
            0)
      << "the disk never refused a write";
  const int status = testing_host::waitForExit(running);
  const std::string out = testing_host::readFile(home_.path() / "background.out");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("\"published\": 6"), std::string::npos) << "the photos go on without the journal: " << out;
  EXPECT_NE(out.find("\"resumable\": false"), std::string::npos) << out;

  const Outcome listing = runThrough(disk.through(), {"batches", "--json"});
  ASSERT_EQ(listing.exitStatus, 0) << listing.err;
  const json listed = parse(listing)["batches"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["resumable"], false) << listed[0];
  EXPECT_NE(listed[0]["state"], "unfinished") << listed[0];
  EXPECT_TRUE(listed[0]["why"].is_string()) << listed[0];
  EXPECT_EQ(runThrough(disk.through(), {"batches"}).out.find("--resume"), std::string::npos)
      << "no resume is advised that would fail";
  const std::int64_t before = uploadsReceived();
  EXPECT_EQ(runThrough(disk.through(), {"publish", "--resume"}).exitStatus, 1);
  EXPECT_EQ(uploadsReceived(), before) << "nothing is sent by a resume that could not keep its record";
  EXPECT_EQ(sandbox_.media().size(), 6u);
}

TEST_F(Batches, ADamagedNewestJournalIsListedAndAResumeWithoutAnIdentifierDoesNotPassIt) {
  const auto files = photos(1);
  fault({{"count", 1}, {"status", 503}});
  const json first = parse(plinthmark({"publish", "--json", "--retries", "0", files[0]}));
  const std::string unfinished = first["batch"];
  const std::string damaged = "29991231-235959-ffff";
  testing_host::writeFile(journals() / (damaged + ".sqlite3"), "SQLite format 3 - or so it says, and then nothing");

  const json listed = parse(plinthmark({"batches", "--json"}))["batches"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], damaged);
  EXPECT_EQ(listed[0]["state"], "damaged");
  EXPECT_EQ(listed[0]["resumable"], false);
  EXPECT_TRUE(listed[0]["why"].is_string());
  EXPECT_TRUE(listed[0]["recoverable"].is_array());
  const Outcome text = plinthmark({"batches"});
  EXPECT_NE(text.out.find(damaged + "  "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("damaged"), std::string::npos) << text.out;

  const Outcome refused = plinthmark({"publish", "--resume"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find(damaged), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("plinthmark publish --resume ID"), std::string::npos) << refused.err;
  EXPECT_EQ(sandbox_.media().size(), 0u) << "nothing sent on a guess";
  EXPECT_EQ(plinthmark({"publish", "--resume", unfinished}).exitStatus, 0);
}

}  // namespace
}  // namespace e2e
