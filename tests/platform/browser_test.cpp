#include "platform/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/file_descriptor.h"
#include "support/scoped_env.h"

namespace {

using platform::browser::Launch;

constexpr const char* kListDescriptors = "PLINTHMARK_TEST_LIST_DESCRIPTORS";

// Started as the browser, with kListDescriptors naming a FIFO, this test program writes there the
// descriptors it was given, before anything of its own is opened, and ends.
__attribute__((constructor)) void listDescriptorsWhenStartedAsTheBrowser() {
  const char* fifo = std::getenv(kListDescriptors);
  if (fifo == nullptr) return;
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = ::fdopendir(folder);
  std::vector<int> open;
  while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != folder) open.push_back(std::atoi(entry->d_name));
  }
  std::sort(open.begin(), open.end());
  std::string text;
  for (const int fd : open) text += std::to_string(fd) + " ";
  const int out = ::open(fifo, O_WRONLY | O_CLOEXEC);
  (void)!::write(out, text.data(), text.size());
  ::_exit(0);
}

// A URL that a shell would take apart: it must arrive as one argument, byte for byte.
const std::string kURL = "http://127.0.0.1:9/oauth/authorize?a=1&b=2;echo $(id) `id` 'q' \"d\" *|x";

using testing_env::ScopedEnv;

// Reads what is written to a file descriptor until `done` says enough, or 10 s pass (a safety net:
// a correct run never gets near it).
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string received;
  char buffer[512];
  while (!done(received)) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 10'000) <= 0) break;
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plinthmark-browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fifo_ = folder_ + "/report";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A program that reports its pid, its argument count and its first argument through the FIFO.
  std::string reporter(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n%s\\n%s' \"$$\" \"$#\" \"$1\" > '" << fifo_ << "'\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  struct Report {
    pid_t pid;
    std::string argumentCount;
    std::string argument;
  };
  // Waits for the started program to write its report and close the FIFO.
  Report readReport() {
    const common::FileDescriptor fifo(::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text = readUntil(fifo.get(), [](const std::string&) { return false; });
    std::istringstream lines(text);
    Report report{};
    std::string pid;
    std::getline(lines, pid);
    std::getline(lines, report.argumentCount);
    std::getline(lines, report.argument, '\0');
    report.pid = static_cast<pid_t>(std::stol(pid));
    return report;
  }

  // Runs `call` with stderr going into a pipe and returns what arrives there, up to the first line end.
  static std::string stderrLine(const std::function<void()>& call) {
    const auto pipe = common::Pipe::open(O_CLOEXEC);
    EXPECT_TRUE(pipe);
    const common::FileDescriptor saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ::dup2(pipe.write.get(), STDERR_FILENO);
    call();
    std::string line =
        readUntil(pipe.read.get(), [](const std::string& text) { return text.find('\n') != std::string::npos; });
    ::dup2(saved.get(), STDERR_FILENO);
    return line;
  }

  std::string folder_;
  std::string fifo_;
};

TEST_F(Browser, ConfiguredBrowserGetsTheURLAsItsOneArgumentWithoutAShell) {
  ScopedEnv browser("BROWSER", reporter("my browser"));
  EXPECT_EQ(platform::browser::open(kURL), Launch::browser);
  const Report report = readReport();
  EXPECT_EQ(report.argumentCount, "1");
  EXPECT_EQ(report.argument, kURL);
}

TEST_F(Browser, TheBrowserInheritsOnlyTheStandardDescriptors) {
  // Descriptors any library might leave inheritable: a socket, a pipe, a file.
  const common::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  const auto pipe = common::Pipe::open(0);
  const common::FileDescriptor file(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(socket && pipe && file);
  std::error_code error;
  ScopedEnv browser("BROWSER", std::filesystem::read_symlink("/proc/self/exe", error).string());
  ScopedEnv list(kListDescriptors, fifo_);
  EXPECT_EQ(platform::browser::open(kURL), Launch::browser);
  const common::FileDescriptor fifo(::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readUntil(fifo.get(), [](const std::string&) { return false; }), "0 1 2 ");
}

TEST_F(Browser, EndedBrowserIsReapedWithoutBeingWaitedFor) {
  ScopedEnv browser("BROWSER", reporter("browser"));
  platform::browser::open(kURL);
  const Report report = readReport();
  // Nothing signals the reaping itself, so look until the process entry is gone (a zombie keeps it).
  const std::string entry = "/proc/" + std::to_string(report.pid);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(Browser, WithoutAUsableBrowserVariableXdgOpenIsStarted) {
  reporter("xdg-open");
  ScopedEnv path("PATH", folder_);
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(folder_ + "/none")}) {
    ScopedEnv browser("BROWSER", setting);
    EXPECT_EQ(platform::browser::open(kURL), Launch::xdgOpen);
    EXPECT_EQ(readReport().argument, kURL);
  }
}

TEST_F(Browser, AddressIsPrintedWhenNothingCanBeStarted) {
  ScopedEnv path("PATH", folder_);  // no xdg-open here
  ScopedEnv browser("BROWSER", folder_ + "/none");
  Launch launch{};
  const std::string line = stderrLine([&] { launch = platform::browser::open(kURL); });
  EXPECT_EQ(launch, Launch::printed);
  EXPECT_EQ(line, "Open this address in your browser to sign in: " + kURL + "\n");
}

TEST_F(Browser, AddressIsPrintedWhenTheLauncherFails) {
  const std::string failing = folder_ + "/failing";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  chmod(failing.c_str(), 0755);
  ScopedEnv browser("BROWSER", failing);
  const std::string line = stderrLine([] { EXPECT_EQ(platform::browser::open(kURL), Launch::browser); });
  EXPECT_EQ(line, "Open this address in your browser to sign in: " + kURL + "\n");
}

}  // namespace
