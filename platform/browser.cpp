#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace platform::browser {
namespace {

void printAddress(const std::string& url) {
  std::fprintf(stderr, "Open this address in your browser to sign in: %s\n", url.c_str());
  std::fflush(stderr);
}

// Starts `program` with `url` as its only argument and no descriptor but the standard three. Its stdin
// and stdout are /dev/null: the host may be writing a document on stdout that a chatty launcher must
// not break.
std::optional<pid_t> spawn(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever else is open here (libcurl's connections, a listening socket, the journal) is ours: a
  // descriptor opened without O_CLOEXEC, by us or a library, would live on in the browser for hours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The host may block or ignore signals; the browser starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string argument0 = program;
  std::string argument1 = url;
  char* argv[] = {argument0.data(), argument1.data(), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  return pid;
}

// The browser may run for hours, so nobody waits for it; this thread only reaps it (so no zombie is
// left) and holds nothing but the pid and the address, which is why it may outlive every caller.
void reapInBackground(pid_t pid, std::string url) {
  try {
    std::thread([pid, url = std::move(url)] {
      int status = 0;
      pid_t reaped;
      do {
        reaped = ::waitpid(pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      // A launcher that found no browser (xdg-open without a desktop) fails; the user can still go on by hand.
      if (reaped == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) printAddress(url);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the browser is running all the same, and is reaped if it has ended already.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

// $BROWSER when set and it starts, else xdg-open: the pid and which one it is.
std::optional<std::pair<pid_t, Launch>> startEither(const std::string& url) {
  const char* configured = std::getenv("BROWSER");
  if (configured != nullptr && *configured != '\0') {
    if (auto pid = spawn(configured, url)) return std::make_pair(*pid, Launch::browser);
  }
  if (auto pid = spawn("xdg-open", url)) return std::make_pair(*pid, Launch::xdgOpen);
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> start(const std::string& url) {
  if (auto started = startEither(url)) return started->first;
  return std::nullopt;
}

Launch open(const std::string& url) {
  if (auto started = startEither(url)) {
    reapInBackground(started->first, url);
    return started->second;
  }
  printAddress(url);
  return Launch::printed;
}

}  // namespace platform::browser
