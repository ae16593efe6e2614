// Publishing from the real darktable, headless under Xvfb, through the Plinthmark storage and the
// real plinthmark to the real sandbox. darktable-cli exports to disk only, so the test runs the
// program itself and drives it with tests/darktable/drive.lua over two pipes.
#include <poll.h>

#include <chrono>
#include <set>

#include "common/file_descriptor.h"
#include "e2e/sandbox_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";
const fs::path kSource = PLINTHMARK_SOURCE_DIR;

// Lines from a pipe, each waited for with a bound.
class LineReader {
 public:
  explicit LineReader(common::FileDescriptor fd) : fd_(std::move(fd)) {}

  // The next line, or nothing when the writer closed its end or `bound` passed first.
  std::optional<std::string> next(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !fd_) return std::nullopt;
      pollfd ready{fd_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd_.reset();
        continue;  // what is still buffered may end without a newline; it is dropped
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  common::FileDescriptor fd_;
  std::string buffer_;
};

// `program` with `args` under coreutils' timeout, so that it is killed after `budget` even if this
// test dies first; descriptors as `files` says.
pid_t spawnWatched(std::chrono::seconds budget, const std::string& program, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t& files) {
  args.insert(args.begin(), {"--kill-after=3", std::to_string(budget.count()), program});
  return testing_host::spawnProgram("/usr/bin/timeout", args, env, files);
}

// An X server of its own, on the first free display; its number comes back once it accepts clients.
class Xvfb {
 public:
  Xvfb(const fs::path& log, const std::map<std::string, std::string>& env) {
    auto displayed = common::Pipe::open(O_CLOEXEC);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, displayed.write.get(), 3);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_ =
        spawnWatched(120s, "Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, env, files);
    posix_spawn_file_actions_destroy(&files);
    displayed.write.reset();
    LineReader reader(std::move(displayed.read));
    if (const auto number = reader.next(20s); number && !number->empty()) display_ = ":" + *number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing_host::waitForExit(pid_);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// darktable's data folder without its own luarc. That luarc (the scripts installer) makes a GTK call
// from a worker thread while darktable 4.2 is still starting, which now and then deadlocks the
// program before any other Lua runs (a third of starts on a busy machine); everything else is
// darktable's own, linked.
fs::path dataWithoutLuarc(const fs::path& folder) {
  const fs::path installed = "/usr/share/darktable";
  fs::create_directories(folder);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(installed, error)) {
    if (entry.path().filename() != "luarc") fs::create_symlink(entry.path(), folder / entry.path().filename(), error);
  }
  return folder;
}

// One darktable session with a fresh configuration folder, the storage installed as a user installs
// it, and drive.lua at the wheel.
class Darktable {
 public:
  Darktable(const fs::path& folder, std::map<std::string, std::string> env, const std::vector<fs::path>& photos)
      : folder_(folder) {
    fs::create_directories(tmpdir());
    const fs::path data = dataWithoutLuarc(folder / "data");
    const Outcome installed = testing_host::runProgram(kSource / "scripts/install-darktable", {configdir()}, env);
    installOutput_ = installed.out + installed.err;
    if (installed.exitStatus != 0) return;

    std::string list;
    for (const auto& photo : photos) list += photo.string() + "\n";
    env["PLINTHMARK_DT_PHOTOS"] = list;
    auto reports = common::Pipe::open(O_CLOEXEC);
    auto commands = common::Pipe::open(O_CLOEXEC);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_adddup2(&files, reports.write.get(), 3);
    posix_spawn_file_actions_adddup2(&files, commands.read.get(), 4);
    const std::string driver = "dofile(" + luaString((kSource / "tests/darktable/drive.lua").string()) + ")";
    pid_ = spawnWatched(240s, "darktable", {"--library",   ":memory:",
                                            "--configdir", configdir(),
                                            "--datadir",   data.string(),
                                            "--cachedir",  (folder / "cache").string(),
                                            "--tmpdir",    tmpdir().string(),
                                            "--conf",      "plugins/lighttable/export/storage_name=plinthmark",
                                            "--conf",      "plugins/lighttable/export/format_name=jpeg",
                                            "--conf",      "plugins/lighttable/export/dimensions_type=0",
                                            "--conf",      "plugins/lighttable/export/width=2048",
                                            "--conf",      "plugins/lighttable/export/height=2048",
                                            "--conf",      "plugins/lighttable/export/upscale=false",
                                            "-d",          "lua",
                                            "--luacmd",    driver},
                        env, files);
    posix_spawn_file_actions_destroy(&files);
    reports_ = std::make_unique<LineReader>(std::move(reports.read));
    commands_ = std::move(commands.write);
  }
  ~Darktable() {
    commands_.reset();  // drive.lua quits when its command pipe closes
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // the watchdog passes it on, and kills darktable if it does not end
      testing_host::waitForExit(pid_);
    }
  }
  Darktable(const Darktable&) = delete;
  Darktable& operator=(const Darktable&) = delete;

  // Whether darktable came up and ran the driver within `bound`.
  bool ready(Clock::duration bound) {
    if (!reports_) return false;
    const auto line = reports_->next(bound);
    return line && line->rfind("ready ", 0) == 0;
  }
  // Exports the first `count` photos through the Plinthmark storage; what it showed after the batch.
  std::optional<std::string> exportPhotos(std::size_t count) {
    send("export " + std::to_string(count));
    const auto line = reports_->next(90s);
    if (!line || line->rfind("batch ", 0) != 0) return std::nullopt;
    return unescape(line->substr(6));
  }
  // Quits through darktable's own action; its exit status (the watchdog's when it had to step in).
  int quit() {
    send("quit");
    commands_.reset();
    const int status = testing_host::waitForExit(pid_);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path tmpdir() const { return folder_ / "tmp"; }
  std::string log() const { return (folder_ / "darktable.log").string(); }
  const std::string& installOutput() const { return installOutput_; }

 private:
  std::string configdir() const { return (folder_ / "config").string(); }
  void send(const std::string& command) {
    const std::string line = command + "\n";
    if (commands_) (void)!::write(commands_.get(), line.data(), line.size());
  }
  static std::string luaString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  static std::string unescape(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        plain += text[++i] == 'n' ? '\n' : text[i];
      } else {
        plain += text[i];
      }
    }
    return plain;
  }

  fs::path folder_;
  std::string installOutput_;
  pid_t pid_ = 0;
  std::unique_ptr<LineReader> reports_;
  common::FileDescriptor commands_;
};

std::string shellWord(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Everything in `folder` that is not a folder.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
    if (!it->is_directory()) found.push_back(it->path().string());
  }
  return found;
}

class DarktableExport : public EndToEnd {
 protected:
  // Should darktable still stall while starting up (a busy machine makes it likelier), that start
  // is killed and tried again with a fresh configuration folder.
  std::unique_ptr<Darktable> startDarktable(const std::string& display, const std::vector<fs::path>& photos) {
    auto env = env_;
    env["DISPLAY"] = display;
    // plinthmark is found on PATH, as the storage looks for it by default: the real one, without
    // the back-off retries that against a stopped service take half a minute (they are tested
    // with plinthmark itself).
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    const std::string real = shellWord((testing_host::buildDir() / "plinthmark").string());
    testing_host::writeFile(bin / "plinthmark",
                            "#!/bin/sh\n"
                            "if [ \"$2\" = publish ]; then exec " +
                                real + " \"$@\" --retries 0; fi\nexec " + real + " \"$@\"\n");
    fs::permissions(bin / "plinthmark", fs::perms::owner_all);
    env["PATH"] = bin.string() + ":" + env["PATH"];
    std::string stalls;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      auto darktable =
          std::make_unique<Darktable>(home_.path() / ("darktable-" + std::to_string(attempt)), env, photos);
      if (darktable->ready(45s)) {
        // A stalled start is darktable's and is only told; four in a row fail the test.
        if (!stalls.empty()) std::fprintf(stderr, "darktable stalled while starting, tried again:\n%s", stalls.c_str());
        return darktable;
      }
      stalls += "attempt " + std::to_string(attempt) + ":\n" + darktable->installOutput() +
                testing_host::readFile(darktable->log());
    }
    ADD_FAILURE() << "darktable did not start:\n" << stalls;
    return nullptr;
  }
};

TEST_F(DarktableExport, PublishesEveryPhotoOnceAndReportsAFailureInThePluginsWords) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  // One whose name holds a space and quotes, two with the same base name in different folders,
  // and one of 3000 × 2000; each larger than the long edge of 2048.
  const std::vector<fs::path> photos{makePhoto("it's a \"quoted\" name.png", 2200, 1400),
                                     makePhoto("a/p.png", 2300, 1500), makePhoto("b/p.png", 1500, 2300),
                                     makePhoto("large.png", 3000, 2000)};
  Xvfb xvfb(home_.path() / "xvfb.log", env_);
  ASSERT_FALSE(xvfb.display().empty()) << testing_host::readFile(home_.path() / "xvfb.log");
  const auto started = Clock::now();
  auto darktable = startDarktable(xvfb.display(), photos);
  ASSERT_TRUE(darktable);

  const std::string link = sandbox_.baseURL() + "/dashboard/portfolio/" + kLandscapes;
  const auto first = darktable->exportPhotos(photos.size());
  ASSERT_TRUE(first) << testing_host::readFile(darktable->log());
  EXPECT_EQ(*first, "Plinthmark: 4 published, 0 failed. " + link);
  const json media = sandbox_.media();
  ASSERT_EQ(media.size(), 4u) << media;
  std::multiset<std::string> titles;
  for (const auto& item : media) {
    titles.insert(item["title"].get<std::string>());
    EXPECT_EQ(item["portfolio_id"], kLandscapes);
    const vips::VImage stored =
        vips::VImage::new_from_file((sandbox_.dataDir() / "media" / (item["id"].get<std::string>() + ".jpg")).c_str());
    EXPECT_EQ(std::max(stored.width(), stored.height()), 2048) << item;
  }
  EXPECT_EQ(titles, (std::multiset<std::string>{"p", "p", "it's a \"quoted\" name", "large"}));
  EXPECT_EQ(filesIn(darktable->tmpdir()), std::vector<std::string>{});

  const auto again = darktable->exportPhotos(photos.size());
  ASSERT_TRUE(again) << testing_host::readFile(darktable->log());
  EXPECT_EQ(*again, "Plinthmark: 4 published, 0 failed. " + link);
  EXPECT_EQ(sandbox_.media().size(), 4u) << "publishing again created media";

  // Two photos are enough to show a failure; rendering is what takes darktable's time.
  sandbox_.stop();
  const auto failed = darktable->exportPhotos(2);
  ASSERT_TRUE(failed) << testing_host::readFile(darktable->log());
  EXPECT_NE(failed->find("Plinthmark: 0 published, 2 failed (2 worth publishing again)."), std::string::npos)
      << *failed;
  // Each photo is named, followed by the plug-in's own words.
  for (const char* name : {"\nit's a \"quoted\" name.png: ", "\np.png: "}) {
    EXPECT_NE(failed->find(name), std::string::npos) << name << " in " << *failed;
  }
  EXPECT_NE(failed->find("[NETWORK]"), std::string::npos) << *failed;
  EXPECT_EQ(filesIn(darktable->tmpdir()), std::vector<std::string>{});

  EXPECT_EQ(darktable->quit(), 0) << testing_host::readFile(darktable->log());
  RecordProperty("darktable_seconds",
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));
  expectNoSecretIn(testing_host::readFile(darktable->log()));
}

TEST_F(DarktableExport, InstallingTwiceLoadsTheStorageOnceAndKeepsTheUsersLines) {
  const fs::path configdir = home_.path() / "config dir" / "darktable";
  fs::create_directories(configdir);
  testing_host::writeFile(configdir / "luarc", "require \"mine\"\n-- require \"plinthmark\" (a comment)");
  for (int run = 0; run < 2; ++run) {
    const Outcome installed =
        testing_host::runProgram(kSource / "scripts/install-darktable", {configdir.string()}, env_);
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  }
  EXPECT_EQ(testing_host::readFile(configdir / "luarc"),
            "require \"mine\"\n-- require \"plinthmark\" (a comment)\nrequire \"plinthmark\"\n");
  EXPECT_EQ(testing_host::readFile(configdir / "lua" / "plinthmark.lua"),
            testing_host::readFile(kSource / "darktable" / "plinthmark.lua"));

  // By default into darktable's own folder under XDG_CONFIG_HOME.
  const Outcome byDefault = testing_host::runProgram(kSource / "scripts/install-darktable", {}, env_);
  ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.err;
  EXPECT_EQ(testing_host::readFile(fs::path(env_["XDG_CONFIG_HOME"]) / "darktable" / "luarc"),
            "require \"plinthmark\"\n");
}

}  // namespace
}  // namespace e2e
