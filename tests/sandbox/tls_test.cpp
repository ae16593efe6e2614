// The sandbox over https: its own authority, kept across restarts; TLS 1.2 and 1.3 only; a given
// certificate; the connection limits and handshake counts under TLS.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/tls.h"
#include "sandbox_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sandbox_test::SandboxProcess;
using sandbox_test::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, so a
// later comparison fails instead of throwing.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the nine permission bits, so 0700 and 0600 compare without the file-type bits; a
// failed stat gives 0, which matches neither.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// One TLS handshake with the sandbox, as a client limited to the versions given.
class Handshake {
 public:
  // The defaults allow both 1.2 and 1.3; setting min and max to the same version pins the
  // handshake to exactly that one.
  struct Options {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    SSL_SESSION* resume = nullptr;
  };

  // The whole handshake, and on success one request read to the end, happen here; callers only
  // query the finished result through ok(), version(), resumed(), session() and peerCertificate().
  Handshake(int port, const std::string& authority, Options options)
      : context_(SSL_CTX_new(TLS_client_method())), connection_(port) {
    // Old versions are offered for real, so that refusing them is the server's doing.
    SSL_CTX_set_security_level(context_, 0);
    // Without security level 0 in the cipher list as well, the client's own policy could refuse
    // TLS 1.0 and 1.1 before the server is ever asked.
    SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(context_, options.minVersion);
    SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, connection_.fd());
    SSL_set1_host(ssl_, "127.0.0.1");
    // The session pointer comes from another Handshake's session(), which takes no reference, so
    // that Handshake must outlive this one.
    if (options.resume) SSL_set_session(ssl_, options.resume);
    ok_ = SSL_connect(ssl_) == 1;
    // Clears whatever a refused handshake left in the thread's error queue, so it cannot show up
    // in a later OpenSSL call.
    ERR_clear_error();
    if (ok_) {
      // A TLS 1.3 server hands its tickets over after the handshake; a request brings them in.
      const std::string request = "GET /__admin/tls HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
      char buffer[4096];
      // Reads until the server closes, which "Connection: close" asks for; any tickets arrive
      // during these reads and are stored in the session.
      while (SSL_read(ssl_, buffer, sizeof buffer) > 0) {
      }
    }
  }
  ~Handshake() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  bool ok() const { return ok_; }
  // An empty version stands for a refused handshake, the same way the version table writes it.
  std::string version() const { return ok_ ? SSL_get_version(ssl_) : ""; }
  bool resumed() const { return SSL_session_reused(ssl_) == 1; }
  SSL_SESSION* session() const { return SSL_get_session(ssl_); }
  // The certificate the server showed, as PEM.
  std::string peerCertificate() const {
    // get0 lends the certificate without a reference, so it is not freed here; the PEM text lives
    // in the BIO and is copied before the BIO is freed.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    BIO* bio = BIO_new(BIO_s_mem());
    std::string pem;
    if (peer && PEM_write_bio_X509(bio, peer) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    return pem;
  }

 private:
  SSL_CTX* context_;
  sandbox_test::RawConnection connection_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// A first run creates the authority and server files with private modes; a second run must reuse
// all of them byte for byte; once server.pem is deleted, a third run issues a new certificate that
// the old ca.pem still verifies.
TEST(SandboxTls, MakesItsAuthorityOnceAndKeepsItAcrossRestarts) {
  TempDir data;
  const fs::path folder = data.path() / "tls";
  std::string authority, authorityKey, certificate;
  {
    SandboxProcess sandbox({"--tls"}, data.path());
    // rfind at position 0 is a prefix test: it returns 0 only when the URL starts with the https
    // address.
    EXPECT_EQ(sandbox.baseUrl().rfind("https://127.0.0.1:", 0), 0u) << sandbox.baseUrl();
    EXPECT_EQ(sandbox.trustFile(), (folder / "ca.pem").string());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "ca-key.pem"), 0600u);
    EXPECT_EQ(modeOf(folder / "server-key.pem"), 0600u);
    auto portfolios = sandbox.client().Get("/api/v1/portfolios",
                                           {{"Authorization", "Bearer " + sandbox.createPersonalAccessToken()}});
    ASSERT_TRUE(portfolios) << httplib::to_string(portfolios.error());
    EXPECT_EQ(portfolios->status, 200);
    authority = contents(folder / "ca.pem");
    authorityKey = contents(folder / "ca-key.pem");
    certificate = contents(folder / "server.pem");
  }
  {
    SandboxProcess again({"--tls"}, data.path());
    EXPECT_EQ(contents(folder / "ca.pem"), authority);
    EXPECT_EQ(contents(folder / "ca-key.pem"), authorityKey);
    EXPECT_EQ(contents(folder / "server.pem"), certificate);
    // The certificate served over the wire must be the very one kept on disk, not just an
    // equivalent that verifies.
    EXPECT_EQ(Handshake(again.port(), again.trustFile(), {}).peerCertificate(), certificate);
  }
  // A server certificate that went missing is made again by the same authority.
  fs::remove(folder / "server.pem");
  SandboxProcess remade({"--tls"}, data.path());
  EXPECT_EQ(contents(folder / "ca.pem"), authority);
  EXPECT_NE(contents(folder / "server.pem"), certificate);
  // The new certificate differs, yet the unchanged trust file still verifies it, so it came from
  // the same authority.
  EXPECT_TRUE(Handshake(remade.port(), remade.trustFile(), {}).ok());
}

TEST(SandboxTls, SpeaksTls12And13AndNothingOlderOrPlain) {
  SandboxProcess sandbox({"--tls"});
  struct Case {
    int version;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {TLS1_VERSION, ""}, {TLS1_1_VERSION, ""}, {TLS1_2_VERSION, "TLSv1.2"}, {TLS1_3_VERSION, "TLSv1.3"}};
  for (const auto& c : cases) {
    // Pinning min and max to one version means a server refusal shows up as an empty version()
    // rather than as a fallback to another version.
    Handshake handshake(sandbox.port(), sandbox.trustFile(), {c.version, c.version});
    EXPECT_EQ(handshake.version(), c.expected) << c.version;
  }
  EXPECT_THAT(sandbox.log(), testing::HasSubstr("TLS handshake failed: "));
  EXPECT_THAT(sandbox.log(), testing::HasSubstr("unsupported protocol"));

  // Plain HTTP sent to the TLS port must get no HTTP reply at all.
  sandbox_test::RawConnection plain(sandbox.port());
  ASSERT_TRUE(plain.send("GET /api/v1/portfolios HTTP/1.1\r\nHost: sandbox\r\n\r\n"));
  EXPECT_EQ(plain.receiveAll().find("HTTP/1.1"), std::string::npos);
}

TEST(SandboxTls, ServesTheCertificateAndKeyItIsGiven) {
  TempDir given;
  const sandbox::TlsFiles files{given.path() / "cert.pem", given.path() / "key.pem", std::nullopt};
  sandbox::issueCertificate(given.path() / "ca.pem", given.path() / "ca-key.pem", {"127.0.0.1"}, files);
  TempDir data;
  SandboxProcess sandbox({"--tls-cert", files.certificate.string(), "--tls-key", files.key.string()}, data.path());
  EXPECT_EQ(sandbox.baseUrl().rfind("https://", 0), 0u);
  EXPECT_FALSE(fs::exists(data.path() / "tls")) << "no authority is made when a certificate is given";
  EXPECT_EQ(Handshake(sandbox.port(), (given.path() / "ca.pem").string(), {}).peerCertificate(),
            contents(files.certificate));
  // The admin call below goes over https, so the client must trust the given authority first.
  sandbox.trust((given.path() / "ca.pem").string());
  EXPECT_EQ(sandbox.admin("GET", "/__admin/tls")["tls"], true);
}

TEST(SandboxTls, CountsFullAndResumedHandshakes) {
  SandboxProcess sandbox({"--tls"});
  const auto counts = [&] {
    const json tls = sandbox.admin("GET", "/__admin/tls");
    return std::make_pair(tls["full_handshakes"].get<int>(), tls["resumed_handshakes"].get<int>());
  };
  sandbox.admin("POST", "/__admin/reset-counters");
  const auto afterReset = counts();  // the admin client's own connection
  Handshake first(sandbox.port(), sandbox.trustFile(), {});
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.resumed());
  // Each pass makes one full handshake and then resumes its session, once with TLS 1.3 tickets and
  // once with TLS 1.2.
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    Handshake fresh(sandbox.port(), sandbox.trustFile(), {version, version});
    Handshake again(sandbox.port(), sandbox.trustFile(), {version, version, fresh.session()});
    EXPECT_TRUE(again.resumed()) << version;
  }
  const auto [full, resumed] = counts();
  EXPECT_EQ(full - afterReset.first, 1 + 2 + 1) << "three new sessions and the admin client's";
  // One resumed handshake per pass, and there are two passes.
  EXPECT_EQ(resumed - afterReset.second, 2);
}

TEST(SandboxTls, ClientsStuckInTheHandshakeDoNotKeepOthersWaiting) {
  SandboxProcess sandbox({"--tls"});
  const std::string pat = sandbox.createPersonalAccessToken();
  std::vector<std::unique_ptr<sandbox_test::RawConnection>> silent, halfway;
  // 80 connections stay open at once: 40 that never send anything and 40 that stop partway through
  // a record; the request below must still get its 200 while they wait.
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<sandbox_test::RawConnection>(sandbox.port()));
    halfway.push_back(std::make_unique<sandbox_test::RawConnection>(sandbox.port()));
    // The start of a TLS record that announces more than ever comes.
    ASSERT_TRUE(halfway.back()->send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  }
  auto reply = sandbox.client().Get("/api/v1/portfolios", {{"Authorization", "Bearer " + pat}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // After the good request has been served, every stuck connection must still pass openAndQuiet.
  for (auto& c : silent) EXPECT_TRUE(c->openAndQuiet());
  for (auto& c : halfway) EXPECT_TRUE(c->openAndQuiet());
}

}  // namespace
