// https as every user meets it: the sandbox's own authority trusted through SSL_CERT_FILE, a
// certificate this computer does not trust or that names another host, and a proxy between.
#include "e2e/sandbox_fixture.h"

#include <gmock/gmock.h>

#include "sandbox/tls.h"
#include "support/recording_proxy.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

class Https : public EndToEnd {
 protected:
  // A certificate for `names` from an authority of the test's own, which this run then trusts.
  sandbox::TlsFiles certificateFor(const std::vector<std::string>& names) {
    const fs::path folder = home_.path() / "issued";
    fs::create_directories(folder);
    const sandbox::TlsFiles files{folder / "server.pem", folder / "server-key.pem", folder / "ca.pem"};
    sandbox::issueCertificate(*files.authority, folder / "ca-key.pem", names, files);
    env_["SSL_CERT_FILE"] = files.authority->string();
    return files;
  }

  // A second sandbox serving the certificate given, with its data and its log in `folder`.
  std::unique_ptr<Sandbox> sandboxWith(const sandbox::TlsFiles& files, const fs::path& folder) {
    fs::create_directories(folder);
    auto other = std::make_unique<Sandbox>(
        folder / "data", env_,
        std::vector<std::string>{"--auto-approve", "--strict", "--tls-cert", files.certificate.string(), "--tls-key",
                                 files.key.string()});
    other->trust(*files.authority);
    return other;
  }

  std::vector<std::string> photos(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
      paths.push_back(makePhoto("photo" + std::to_string(i) + ".png", 320 + i, 240).string());
    return paths;
  }

  static std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The failure of a certificate refused: its own words and code, not worth publishing again,
  // tried once.
  void expectRefusedCertificate(const std::vector<std::string>& files) {
    const Outcome failed = plinthmark(join({"publish", "--json", "--portfolio", kLandscapes}, files));
    EXPECT_EQ(failed.exitStatus, 1) << failed.out << failed.err;
    const json document = parse(failed);
    EXPECT_EQ(document["failed"], static_cast<int>(files.size())) << document;
    EXPECT_EQ(document["retryable"], 0) << document;
    EXPECT_EQ(document["retried"], 0) << document;
    for (const auto& result : document["results"]) {
      EXPECT_EQ(result["attempts"], 1) << result;
      EXPECT_EQ(result["retryable"], false) << result;
      const std::string message = result["message"].get<std::string>();
      EXPECT_THAT(message, HasSubstr("The service's certificate is not trusted by this computer"));
      EXPECT_THAT(message, HasSubstr("set SSL_CERT_FILE to the file of its certificate authority"));
      EXPECT_THAT(message, HasSubstr("[CERTIFICATE]"));
      EXPECT_THAT(message, Not(HasSubstr("[NETWORK]")));
    }
    const Outcome text = plinthmark({"publish", "--portfolio", kLandscapes, files[0]});
    EXPECT_EQ(text.exitStatus, 1);
    EXPECT_THAT(text.err, HasSubstr("[CERTIFICATE]"));
    EXPECT_THAT(text.out, HasSubstr("0 published, 1 failed (0 worth publishing again)."));
    const Outcome listed = plinthmark({"portfolios"});
    EXPECT_EQ(listed.exitStatus, 1);
    EXPECT_THAT(listed.err, HasSubstr("[CERTIFICATE]"));
  }
};

TEST_F(Https, PublishesSeveralPhotosTwoAtATimeAndSaysWhatItTrusts) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  ASSERT_FALSE(sandbox_.admin("POST", "reset-counters").is_null());
  const Outcome published = plinthmark(join({"--verbose", "publish", "--json", "--jobs", "2"}, photos(8)));
  ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
  // Read before any other request of this test's own, each of which shakes hands in full.
  const json tls = sandbox_.admin("GET", "tls");
  EXPECT_EQ(parse(published)["published"], 8);
  EXPECT_EQ(sandbox_.media().size(), 8u);
  EXPECT_EQ(sandbox_.baseURL().rfind("https://127.0.0.1:", 0), 0u);

  // The log names the system's store and the file this run added to it, once.
  EXPECT_EQ(count(published.err, "https trusts the system's certificate authorities ("), 1u) << published.err;
  EXPECT_THAT(published.err, HasSubstr(") and those of SSL_CERT_FILE (" + sandbox_.authority() + ")."));
  // Two jobs keep their connections open for the next photo rather than shake hands for each, and
  // the second connection resumes the session of the first: one full handshake for the batch.
  const int full = tls["full_handshakes"].get<int>() - 1;  // this very request's own
  EXPECT_EQ(full, 1) << tls;
  EXPECT_LE(full + tls["resumed_handshakes"].get<int>(), 4) << tls;
  expectNoSecretIn(everything_);
}

TEST_F(Https, ACertificateThisComputerDoesNotTrustIsItsOwnFailureAndNeverRetried) {
  signInWithToken();
  env_.erase("SSL_CERT_FILE");
  expectRefusedCertificate(photos(2));
  // One handshake refused per photo and per command: nothing was tried again, nothing was sent.
  const std::string log = testing_host::readFile(home_.path() / "sandbox.log");
  EXPECT_EQ(count(log, "TLS handshake failed: "), 4u) << log;
  EXPECT_THAT(log, HasSubstr("alert unknown ca"));
  EXPECT_EQ(sandbox_.media().size(), 0u);
  const json counters = sandbox_.admin("GET", "counters");
  EXPECT_FALSE(counters.contains("POST /api/v1/media")) << counters;
}

TEST_F(Https, ACertificateForAnotherNameIsRefusedTheSameWay) {
  const sandbox::TlsFiles files = certificateFor({"other.test"});
  const auto other = sandboxWith(files, home_.path() / "other");
  ASSERT_TRUE(other->running());
  ASSERT_EQ(plinthmark({"set", "base-url", other->baseURL()}).exitStatus, 0);
  ASSERT_EQ(plinthmark({"set", "token"}, other->personalAccessToken() + "\n").exitStatus, 0);
  expectRefusedCertificate(photos(1));
  // The client hangs up once it has read the name, before any request: the service saw none.
  const std::string log = testing_host::readFile(home_.path() / "other" / "sandbox.log");
  EXPECT_THAT(log, Not(HasSubstr("/api/"))) << log;
}

TEST_F(Https, AProxyCarriesHttpsOnlyAsATunnelThatCompletes) {
  // A name that is not this machine's, so that the proxy is used; it leads to the sandbox.
  const sandbox::TlsFiles files = certificateFor({"plinthmark.test", "127.0.0.1"});
  const auto proxied = sandboxWith(files, home_.path() / "proxied");
  ASSERT_TRUE(proxied->running());
  testing_http::RecordingProxy proxy(testing_http::RecordingProxy::Mode::tunnel);
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "http_proxy"}) env_[variable] = proxy.url();
  const std::string port = proxied->baseURL().substr(proxied->baseURL().rfind(':') + 1);
  const std::string base = "https://plinthmark.test:" + port;

  ASSERT_EQ(plinthmark({"set", "base-url", base}).exitStatus, 0);
  token_ = proxied->personalAccessToken();
  ASSERT_EQ(plinthmark({"set", "token"}, token_ + "\n").exitStatus, 0);
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const auto files3 = photos(3);
  const Outcome published = plinthmark(join({"publish", "--json", "--jobs", "2"}, files3));
  ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
  const json document = parse(published);
  EXPECT_EQ(document["published"], 3);
  EXPECT_EQ(document["results"][0]["url"], base + "/dashboard/portfolio/" + kLandscapes);
  EXPECT_EQ(proxied->media().size(), 3u);

  const auto heads = proxy.heads();
  ASSERT_FALSE(heads.empty());
  for (const auto& head : heads) {
    EXPECT_EQ(head.rfind("CONNECT plinthmark.test:" + port + " HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_THAT(head, Not(HasSubstr("Authorization")));
    EXPECT_THAT(head, Not(HasSubstr("/api")));
    expectNoSecretIn(head);
  }
  // Three photos and their answers went through it, encrypted.
  EXPECT_GT(proxy.bytesTunnelled(), 3u * 1000u);
  expectNoSecretIn(everything_);
}

}  // namespace
}  // namespace e2e
