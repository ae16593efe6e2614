// https through the platform's session against real TLS servers on 127.0.0.1, in a process of its
// own: SSL_CERT_FILE names the test's authority before the first https request reads the store.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/run_program.h"
#include "platform/http.h"
#include "platform/log_sink.h"
#include "platform/trust_store.h"
#include "sandbox/tls.h"
#include "support/url_failure.h"

namespace {

namespace fs = std::filesystem;
using platform::URLError;
using platform::URLRequest;
using platform::URLSession;
using testing_http::failureCode;
namespace url_error = platform::url_error;

// The authority of every test here, trusted through SSL_CERT_FILE, and the log the store reports to.
class TestAuthority : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path folder = scratch_.path();
    issue({"127.0.0.1"}, "local");
    issue({"other.test"}, "other");
    setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    platform::log_sink::setDestinations({(folder / "log").string(), -1});
  }
  static fs::path file(const std::string& name) { return scratch_.path() / name; }

 private:
  static void issue(const std::vector<std::string>& names, const std::string& name) {
    sandbox::issueCertificate(file("ca.pem"), file("ca-key.pem"), names,
                              {file(name + ".pem"), file(name + "-key.pem"), std::nullopt});
  }
  static testing_host::ScratchDir scratch_;
};
testing_host::ScratchDir TestAuthority::scratch_;
::testing::Environment* const kAuthority = ::testing::AddGlobalTestEnvironment(new TestAuthority);

// An httplib TLS server on a free loopback port with one of the test's certificates.
class TlsServer {
 public:
  explicit TlsServer(const std::string& certificate, std::size_t requestsPerConnection = 100)
      : server_(TestAuthority::file(certificate + ".pem").c_str(),
                TestAuthority::file(certificate + "-key.pem").c_str()) {
    server_.set_keep_alive_max_count(requestsPerConnection);
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  URLRequest get() const {
    URLRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + "/";
    return request;
  }
  long resumedSessions() const { return SSL_CTX_sess_hits(server_.ssl_context()); }
  SSL_CTX* context() const { return server_.ssl_context(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Https, TrustsTheAuthorityThatSSLCertFileNamesBesideTheSystems) {
  TlsServer server("local");
  URLSession session;
  auto [body, response] = session.perform(server.get());
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(body, "hello");
  // The system's authorities stay trusted beside the test's: its bundle's first one is found when
  // looked for, as a chain that ends there would look for it.
  CURL* probe = curl_easy_init();
  char* bundle = nullptr;
  ASSERT_EQ(curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle), CURLE_OK);
  ASSERT_NE(bundle, nullptr);
  FILE* file = std::fopen(bundle, "r");
  curl_easy_cleanup(probe);
  ASSERT_NE(file, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> system(PEM_read_X509(file, nullptr, nullptr, nullptr), &X509_free);
  std::fclose(file);
  ASSERT_TRUE(system);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(context.get(), platform::trust::sharedStore(), nullptr, nullptr), 1);
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(X509_OBJECT_new(), &X509_OBJECT_free);
  EXPECT_EQ(
      X509_STORE_CTX_get_by_subject(context.get(), X509_LU_X509, X509_get_subject_name(system.get()), found.get()), 1);
  EXPECT_THAT(testing_host::readFile(TestAuthority::file("log")),
              testing::HasSubstr(" and those of SSL_CERT_FILE (" + TestAuthority::file("ca.pem").string() + ")."));
}

TEST(Https, ACertificateForAnotherNameIsNotTrustedEvenFromATrustedAuthority) {
  TlsServer server("other");
  URLSession session;
  EXPECT_EQ(failureCode(session, server.get()), url_error::kServerCertificateUntrusted);
}

TEST(Https, NewConnectionsResumeTheTlsSessionAndTheStoreIsReadOnce) {
  // Each connection ends after one request, so every request after the first needs a handshake.
  TlsServer server("local", 1);
  URLSession first, second;
  for (URLSession* session : {&first, &second, &first, &second}) {
    EXPECT_EQ(session->perform(server.get()).second.statusCode, 200);
  }
  // Sessions of the process share what the server handed out, so only the first handshake is full.
  EXPECT_EQ(server.resumedSessions(), 3);
  const std::string log = testing_host::readFile(TestAuthority::file("log"));
  std::size_t reports = 0;
  for (auto at = log.find("https trusts"); at != std::string::npos; at = log.find("https trusts", at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << log;
}

// Holds the first handshake back a while, as a distant service's is, and notes whether another one
// began meanwhile.
struct SlowFirstHandshake {
  std::mutex mutex;
  std::condition_variable changed;
  int hellos = 0;
  bool overlapped = false;

  static int onHello(SSL*, int*, void* self) {
    auto& slow = *static_cast<SlowFirstHandshake*>(self);
    std::unique_lock guard(slow.mutex);
    const int mine = ++slow.hellos;
    slow.changed.notify_all();
    if (mine == 1) {
      slow.overlapped =
          slow.changed.wait_for(guard, std::chrono::milliseconds(300), [&] { return slow.hellos > 1; });
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
};

TEST(Https, ConnectionsOpenedTogetherShakeHandsInFullOnce) {
  TlsServer server("local");
  SlowFirstHandshake slow;
  SSL_CTX_set_client_hello_cb(server.context(), &SlowFirstHandshake::onHello, &slow);
  URLSession first, second;  // two connections, as two workers have
  std::thread other([&] { EXPECT_EQ(second.perform(server.get()).second.statusCode, 200); });
  EXPECT_EQ(first.perform(server.get()).second.statusCode, 200);
  other.join();
  EXPECT_FALSE(slow.overlapped) << "the second connection began before the first had a session";
  EXPECT_EQ(server.resumedSessions(), 1);
}

}  // namespace
