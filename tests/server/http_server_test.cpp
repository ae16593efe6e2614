// The server library under both of its users, the page (in this process) and the sandbox (the real
// program), spoken to over raw sockets as a hostile program on this machine would.
#include "server/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/page/page_server.h"
#include "sandbox/sandbox_process.h"
#include "support/raw_client.h"

namespace {

using testing_http::RawClient;

// What a test needs of a server: where it listens, a request head it answers (up to the headers
// still to come), and a view of the process it runs in.
class Target {
 public:
  virtual ~Target() = default;
  virtual int port() const = 0;
  // Request line and headers that the server lets through to a route that reads a body.
  virtual std::string post() const = 0;
  // A request for which the server reads no body: refused or unknown.
  virtual std::string unwanted() const = 0;
  virtual std::string procFolder() const = 0;
  // Connections the server holds open.
  virtual std::size_t connections() const = 0;

  std::size_t threads() const { return entries(procFolder() + "/task"); }
  long residentKb() const {
    std::ifstream status(procFolder() + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 protected:
  static std::size_t entries(const std::string& folder) {
    std::size_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
  }
};

class PageTarget final : public Target {
 public:
  PageTarget() : server_(events_, [this] { return std::pair{std::string("{}"), events_.lastId()}; }) {
    server_.server().Post("/api/echo", [](const web::Request& request, web::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    server_.start();
    // The page's own exchange of its one-time secret, as the page makes it.
    const std::string address = server_.guard().openAddress();
    const std::string body = R"({"secret":")" + address.substr(address.find("#secret=") + 8) + R"("})";
    RawClient raw(port());
    raw.send("POST /api/session HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
             "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = raw.receiveAll();
    session_ = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).value("session", "");
  }
  int port() const override { return server_.port(); }
  std::string post() const override {
    return "POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() + "\r\n" +
           host::kSessionHeader + ": " + session_ + "\r\n";
  }
  std::string unwanted() const override { return "POST /index.html HTTP/1.1\r\nHost: " + host() + "\r\n"; }
  std::string procFolder() const override { return "/proc/self"; }
  std::size_t connections() const override { return server_.connections(); }

 private:
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  host::EventLog events_{100, 2};
  host::PageServer server_;
  std::string session_;
};

class SandboxTarget final : public Target {
 public:
  int port() const override { return sandbox_.port(); }
  std::string post() const override {
    return "POST /api/oauth/token HTTP/1.1\r\nHost: sandbox\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  }
  std::string unwanted() const override { return "POST /nothing/here HTTP/1.1\r\nHost: sandbox\r\n"; }
  std::string procFolder() const override { return "/proc/" + std::to_string(sandbox_.pid()); }
  // Its sockets: the listener, and one for each connection.
  std::size_t connections() const override {
    std::size_t sockets = 0;
    const std::string folder = procFolder() + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      if (entry->d_name[0] == '.') continue;
      const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      sockets += n > 0 && std::string_view(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0;
    }
    ::closedir(dir);
    return sockets - 1;
  }

 private:
  sandbox_test::SandboxProcess sandbox_;
};

enum class Kind { page, sandbox };

class SharedServerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::page) {
      target_ = std::make_unique<PageTarget>();
    } else {
      target_ = std::make_unique<SandboxTarget>();
    }
  }
  // Until the server has noticed what its clients did; the bound only stops a hung test.
  void awaitConnections(std::size_t count) {
    for (int tries = 0; tries < 2000 && target_->connections() != count; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(target_->connections(), count);
  }

  std::unique_ptr<Target> target_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_P(SharedServerTest, FramingThatTwoReadersCouldTakeDifferentlyIsRefusedBeforeAnyBody) {
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  };
  const Case cases[] = {
      // Read as a length by a lenient parser: 1.5 GB taken in before an answer.
      {"a blank before the colon of a length", "Content-Length : 1500000000\r\n", "HTTP/1.1 400 Bad Request"},
      {"a blank before the colon of chunks", "Transfer-Encoding : chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"a tab before the colon", "Content-Length\t: 10\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "Content-Length: 10\r\nContent-Length: 11\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunks with a length", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
      {"a head of 64 KB", "X-Padding: " + std::string(64 * 1024, 'p') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawClient raw(target_->port());
    // Sent with body enough to fill a small buffer, then waiting: only a server that did not wait
    // for the rest answers.
    raw.send(target_->post() + c.headers + "\r\n" + std::string(64 * 1024, 'b'));
    const std::string answer = raw.receiveAll();
    EXPECT_EQ(statusLine(answer), c.status) << c.what;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
  }
}

TEST_P(SharedServerTest, ABodyNobodyWillReadIsNotWaitedFor) {
  RawClient raw(target_->port());
  // A byte of a large body, then nothing: the answer comes from the head, and the connection ends
  // soon after rather than when the client gives up.
  raw.send(target_->unwanted() + "Content-Length: 1000\r\n\r\nx");
  const std::string answer = raw.receiveAll(20000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  // Closed by the server, not left open until the wait above gave up.
  EXPECT_FALSE(raw.openAndQuiet());
}

TEST_P(SharedServerTest, TwoThousandConnectionsAtOnceTakeNoThreadAndLeaveNothingBehind) {
  // A served request proves the server runs all the threads it ever will.
  {
    RawClient first(target_->port());
    first.send(target_->post() + "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
    ASSERT_EQ(first.receiveAll().rfind("HTTP/1.1 ", 0), 0u);
  }
  awaitConnections(0);
  const std::size_t threads = target_->threads();
  const long resident = target_->residentKb();

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 2000; ++i) flood.push_back(std::make_unique<RawClient>(target_->port()));
  // Taken in order: once this is answered, every one of them has been taken in.
  RawClient after(target_->port());
  after.send(target_->post() + "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_EQ(after.receiveAll().rfind("HTTP/1.1 ", 0), 0u);

  EXPECT_EQ(target_->threads(), threads);
  // Flat: a few kilobytes for each connection held, not a thread's stack.
  EXPECT_LT(target_->residentKb() - resident, 16 * 1024);

  flood.clear();
  awaitConnections(0);
  EXPECT_EQ(target_->threads(), threads);
}

INSTANTIATE_TEST_SUITE_P(PageAndSandbox, SharedServerTest, ::testing::Values(Kind::page, Kind::sandbox),
                         [](const auto& info) { return info.param == Kind::page ? "Page" : "Sandbox"; });

// The body of a request as the server takes it off the wire.
TEST(BodyDecoder, TakesChunksAndLengthsAndRefusesWhatIsNotOne) {
  struct Case {
    const char* what;
    bool chunked;
    std::uint64_t length;
    std::string wire;
    web::BodyDecoder::State state;
    std::string body;
  };
  using State = web::BodyDecoder::State;
  const Case cases[] = {
      {"a length", false, 5, "hello and more", State::done, "hello"},
      {"a length not yet whole", false, 9, "hello", State::more, "hello"},
      {"chunks", true, 0, "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n", State::done, "hello!"},
      {"chunks with a trailer", true, 0, "2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n", State::done, "hi"},
      {"upper-case hex", true, 0, "A\r\n0123456789\r\n0\r\n\r\n", State::done, "0123456789"},
      {"no hex", true, 0, "zz\r\nhello\r\n", State::malformed, ""},
      {"a size past 64 bits", true, 0, "1ffffffffffffffff\r\n", State::malformed, ""},
      {"data longer than its size", true, 0, "2\r\nhello\r\n", State::malformed, "he"},
      {"a bare LF", true, 0, "2\nhi\r\n", State::malformed, ""},
      {"a size line without end", true, 0, std::string(2000, '1'), State::malformed, ""},
  };
  for (const Case& c : cases) {
    auto decoder = c.chunked ? web::BodyDecoder::ofChunks() : web::BodyDecoder::ofLength(c.length);
    std::string in = c.wire, out;
    EXPECT_EQ(decoder.feed(in, out, 1 << 20), c.state) << c.what;
    EXPECT_EQ(out, c.body) << c.what;
  }
  // Byte by byte, as a slow client sends it, the same body.
  auto decoder = web::BodyDecoder::ofChunks();
  std::string in, out;
  for (const char c : std::string("5\r\nhello\r\n0\r\n\r\n")) {
    in.push_back(c);
    decoder.feed(in, out, 1 << 20);
  }
  EXPECT_EQ(decoder.state(), web::BodyDecoder::State::done);
  EXPECT_EQ(out, "hello");
  // Never more than the room it is given.
  auto bounded = web::BodyDecoder::ofLength(10);
  std::string wire = "0123456789";
  out.clear();
  EXPECT_EQ(bounded.feed(wire, out, 4), web::BodyDecoder::State::more);
  EXPECT_EQ(out, "0123");
  EXPECT_EQ(wire, "456789");
}

}  // namespace
