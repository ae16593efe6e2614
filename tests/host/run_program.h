// Runs a built program as a user would, with its own environment, and collects what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace testing_host {

namespace fs = std::filesystem;

inline fs::path buildDir() {
  const char* dir = std::getenv("PLINTHMARK_BUILD_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Outcome {
  int exitStatus = -1;  // -1 when the program died of a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A temp folder removed with its contents when the owner goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "plinthmark-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The environment a test run gets: its own config folder and home, no keyring, no colours.
inline std::map<std::string, std::string> isolatedEnvironment(const fs::path& home) {
  std::map<std::string, std::string> env;
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
  env["NO_COLOR"] = "1";
  env["TMPDIR"] = (home / "tmp").string();
  env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  fs::create_directories(home / "tmp");
  return env;
}

// The argument and environment arrays that exec takes, for `program` with `args` in `env` only.
class CommandLine {
 public:
  CommandLine(const fs::path& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env)
      : argvText_{program.string()} {
    argvText_.insert(argvText_.end(), args.begin(), args.end());
    for (const auto& [key, value] : env) envText_.push_back(key + "=" + value);
    for (auto& arg : argvText_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    for (auto& each : envText_) envp_.push_back(each.data());
    envp_.push_back(nullptr);
  }
  // The arrays point into the texts above: copying would leave them pointing into the original.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argvText_;
  std::vector<std::string> envText_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts `program` with `args`, in `env` only, its descriptors set up by `files`; its pid, or 0 when
// it could not be started.
inline pid_t spawnProgram(const fs::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t& files) {
  CommandLine line(program, args, env);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, line.argv(), line.envp()) != 0) return 0;
  return pid;
}

// Waits for the child `pid` to end; its wait status.
inline int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `program` with `args`, standard input from `input`, in `env` only; waits for it to end.
inline Outcome runProgram(const fs::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input = "") {
  ScratchDir io;
  const fs::path in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
  writeFile(in, input);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawnProgram(program, args, env, files);
  posix_spawn_file_actions_destroy(&files);

  Outcome run;
  if (pid == 0) {
    run.err = "could not start " + program.string();
    return run;
  }
  const int status = waitForExit(pid);
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

}  // namespace testing_host
