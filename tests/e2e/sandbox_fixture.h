// The real sandbox, the real host program and the real bundle, each run as a user runs them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vips/vips8>

#include "common/file_descriptor.h"
#include "host/run_program.h"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_host::Outcome;
using testing_host::ScratchDir;

// plinthmark-sandbox serve on a free port with its own data folder; stopped with SIGTERM at the end.
// Strict, so that an upload the plug-in frames wrongly fails the test that sent it; over https, the
// way every user reaches the service, with an authority of its own unless it is given a certificate.
class Sandbox {
 public:
  static std::vector<std::string> defaultArguments() { return {"--auto-approve", "--strict", "--tls"}; }

  Sandbox(const fs::path& dataDir, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& arguments = defaultArguments())
      : dataDir_(dataDir), env_(env), arguments_(arguments) {
    launch("0");
  }
  ~Sandbox() { stop(); }
  // Stops the service, as when it goes down under a client; its data stays.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing_host::waitForExit(pid_);
      pid_ = 0;
    }
  }
  // Back after stop(), at the same address, with the same data and authority; false when it could
  // not start there.
  bool restart() {
    const auto colon = baseURL_.rfind(':');
    if (pid_ > 0 || colon == std::string::npos) return false;
    const std::string before = baseURL_;
    stdout_.reset();
    launch(baseURL_.substr(colon + 1));
    return running() && baseURL_ == before;
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool running() const { return pid_ > 0 && !baseURL_.empty() && !adminToken_.empty(); }
  const std::string& baseURL() const { return baseURL_; }
  const fs::path& dataDir() const { return dataDir_; }
  // The file of the authority a client trusts to reach it over https: its own, or one given.
  const std::string& authority() const { return authority_; }
  void trust(const fs::path& authority) { authority_ = authority.string(); }

  json admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client client(baseURL_);
    if (!authority_.empty()) client.set_ca_cert_path(authority_.c_str());
    const httplib::Headers headers{{"Authorization", "Bearer " + adminToken_}};
    const std::string where = "/__admin/" + path;
    const auto reply = method == "GET"      ? client.Get(where.c_str(), headers)
                       : method == "DELETE" ? client.Delete(where.c_str(), headers)
                                            : client.Post(where.c_str(), headers, body.dump(), "application/json");
    if (!reply || reply->status != 200) return nullptr;
    return json::parse(reply->body, nullptr, false);
  }
  json media() { return admin("GET", "media"); }
  std::string personalAccessToken() {
    const Outcome made = testing_host::runProgram(testing_host::buildDir() / "plinthmark-sandbox",
                                                  {"token", "create", "--data", dataDir_.string()}, {});
    std::string token = made.out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }

 private:
  void launch(const std::string& port) {
    baseURL_.clear();
    adminToken_.clear();
    auto out = common::Pipe::open(O_CLOEXEC);
    if (!out) return;
    const fs::path program = testing_host::buildDir() / "plinthmark-sandbox";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, out.write.get(), 1);
    const std::string log = (dataDir_.parent_path() / "sandbox.log").string();
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args{"serve", "--port", port, "--data", dataDir_.string()};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    pid_ = testing_host::spawnProgram(program, args, env_, files);
    posix_spawn_file_actions_destroy(&files);
    out.write.reset();
    // Its first lines say where it listens, the admin token and the authority to trust (when it
    // made one); reading them is waiting for it.
    const bool ownAuthority = std::find(args.begin(), args.end(), "--tls") != args.end() &&
                              std::find(args.begin(), args.end(), "--tls-cert") == args.end();
    const long lines = ownAuthority ? 3 : 2;
    std::string printed;
    char c = 0;
    while (std::count(printed.begin(), printed.end(), '\n') < lines && ::read(out.read.get(), &c, 1) == 1) printed += c;
    stdout_ = std::move(out.read);
    std::vector<std::string> said;
    for (std::size_t start = 0, end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1)
      said.push_back(printed.substr(start, end - start));
    if (static_cast<long>(said.size()) < lines) return;
    baseURL_ = said[0];
    if (said[1].rfind("admin-token ", 0) == 0) adminToken_ = said[1].substr(12);
    if (ownAuthority && said[2].rfind("ca-file ", 0) == 0) authority_ = said[2].substr(8);
  }

  fs::path dataDir_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> arguments_;
  pid_t pid_ = 0;
  common::FileDescriptor stdout_;
  std::string baseURL_;
  std::string adminToken_;
  std::string authority_;
};

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("e2e_tests"), 0); }

  EndToEnd() : env_(testing_host::isolatedEnvironment(home_.path())), sandbox_(home_.path() / "sandbox", env_) {
    // As a user of a test service trusts its authority: beside the system's, for these runs only.
    env_["SSL_CERT_FILE"] = sandbox_.authority();
  }

  void SetUp() override {
    ASSERT_TRUE(sandbox_.running()) << testing_host::readFile(home_.path() / "sandbox.log");
    ASSERT_EQ(plinthmark({"set", "base-url", sandbox_.baseURL()}).exitStatus, 0);
  }

  // Every run's output is kept, to look for secrets in all of it.
  Outcome plinthmark(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome outcome = testing_host::runProgram(testing_host::buildDir() / "plinthmark", args, env_, input);
    everything_ += outcome.out + outcome.err;
    return outcome;
  }
  static json parse(const Outcome& outcome) {
    const auto document = json::parse(outcome.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not one JSON document: " << outcome.out << outcome.err;
    return document;
  }

  void signInWithToken() {
    token_ = sandbox_.personalAccessToken();
    ASSERT_EQ(token_.rfind("plmk_pat_", 0), 0u) << token_;
    ASSERT_EQ(plinthmark({"set", "token"}, token_ + "\n").exitStatus, 0);
  }

  // A photo with a gradient in it, of the given size, in the format its name says.
  fs::path makePhoto(const std::string& name, int width, int height) {
    vips::VImage x = vips::VImage::xyz(width, height);
    vips::VImage image = x[0].linear(255.0 / width, 0).bandjoin(x[1].linear(255.0 / height, 0)).bandjoin(128);
    image = image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const fs::path path = home_.path() / "photos" / name;
    fs::create_directories(path.parent_path());
    image.write_to_file(path.c_str());
    return path;
  }

  // Nothing anyone could sign in with: neither the token given nor any token the sandbox issued.
  void expectNoSecretIn(const std::string& text) {
    if (!token_.empty()) {
      EXPECT_EQ(text.find(token_), std::string::npos);
    }
    static const std::regex issued("plmk_(pat|at|rt)_[A-Za-z0-9_-]{4,}");
    EXPECT_FALSE(std::regex_search(text, issued)) << text;
  }

  ScratchDir home_;
  std::map<std::string, std::string> env_;
  Sandbox sandbox_;
  std::string token_;
  std::string everything_;
};

}  // namespace e2e
