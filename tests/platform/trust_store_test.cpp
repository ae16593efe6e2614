/*
 * Checks how the platform builds the OpenSSL store that https trusts. sourcesFor turns the
 * system's file and folder and the SSL_CERT_FILE and SSL_CERT_DIR values into an ordered list of
 * sources. load reads those sources into an X509_STORE plus a report of what is trusted and what
 * could not be read. The helpers issue throwaway authorities, read a certificate back and ask a
 * store to verify it, while Store owns what load returns.
 */
#include "platform/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/run_program.h"
#include "sandbox/tls.h"

namespace {

namespace fs = std::filesystem;
using platform::trust::Source;
using testing::HasSubstr;
using testing::Not;

// An authority and a server certificate it signed, as files.
struct Issued {
  fs::path authority, certificate;
};

Issued issue(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const sandbox::TlsFiles server{folder / (name + ".pem"), folder / (name + "-key.pem"), std::nullopt};
  sandbox::issueCertificate(folder / (name + "-ca.pem"), folder / (name + "-ca-key.pem"), {"127.0.0.1"}, server);
  return {folder / (name + "-ca.pem"), server.certificate};
}

// Only the first PEM certificate is read. A file that cannot be opened or holds none gives an
// empty pointer, which verifies counts as not vouched for.
std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  return {certificate, &X509_free};
}

// Whether `store` vouches for the certificate in `path`.
bool verifies(X509_STORE* store, const fs::path& path) {
  auto certificate = readCertificate(path);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!certificate || !context || X509_STORE_CTX_init(context.get(), store, certificate.get(), nullptr) != 1)
    return false;
  return X509_verify_cert(context.get()) == 1;
}

// Frees the store once in the destructor, which is why copying is deleted.
struct Store {
  explicit Store(const std::vector<Source>& sources,
                 platform::trust::SystemFile systemFile = platform::trust::SystemFile::now) {
    auto loaded = platform::trust::load(sources, systemFile);
    store = loaded.store;
    report = loaded.report;
  }
  ~Store() { X509_STORE_free(store); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  X509_STORE* store;
  std::string report;
};

TEST(TrustSources, TheEnvironmentAddsToTheSystemAndNeverReplacesIt) {
  using Kind = Source::Kind;
  struct Case {
    const char* name;
    const char* certFile;
    const char* certDir;
    std::vector<std::string> expected;  // "<kind> <path> <variable>"
  };
  // System sources carry an empty variable, hence the trailing space in their expected text. They
  // come first in every case, with what the environment names appended after them, so nothing
  // replaces them.
  const std::vector<std::string> system = {"file /sys/ca.pem ", "folder /sys/certs "};
  const auto with = [&](std::vector<std::string> extra) {
    auto all = system;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Empty values count as unset, and SSL_CERT_DIR is split on ':' with empty pieces dropped, so
  // '/a::/b:' gives only /a and /b.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, system},
      {"both empty", "", "", system},
      {"a file", "/etc/company/ca.pem", nullptr, with({"file /etc/company/ca.pem SSL_CERT_FILE"})},
      {"a folder", nullptr, "/etc/company/certs", with({"folder /etc/company/certs SSL_CERT_DIR"})},
      {"folders as a list, empty ones dropped", nullptr,
       "/a::/b:", with({"folder /a SSL_CERT_DIR", "folder /b SSL_CERT_DIR"})},
      {"both", "/ca.pem", "/certs", with({"file /ca.pem SSL_CERT_FILE", "folder /certs SSL_CERT_DIR"})},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& source : platform::trust::sourcesFor("/sys/ca.pem", "/sys/certs", c.certFile, c.certDir)) {
      got.push_back(std::string(source.kind == Kind::file ? "file " : "folder ") + source.path + " " + source.variable);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // A system without a store of its own still takes what the environment names.
  const auto bare = platform::trust::sourcesFor("", "", "/ca.pem", nullptr);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].variable, "SSL_CERT_FILE");
}

TEST(TrustStore, TrustsTheSystemsAuthoritiesAndThoseTheEnvironmentNames) {
  const testing_host::ScratchDir dir;
  const Issued system = issue(dir.path(), "system");
  const Issued company = issue(dir.path(), "company");
  const Issued stranger = issue(dir.path(), "stranger");

  // Three unrelated authorities, of which only two are loaded, so the stranger's certificate must
  // fail. The report names the system's file first and SSL_CERT_FILE after it.
  const Store both(
      {{Source::Kind::file, system.authority, ""}, {Source::Kind::file, company.authority, "SSL_CERT_FILE"}});
  EXPECT_TRUE(verifies(both.store, system.certificate));
  EXPECT_TRUE(verifies(both.store, company.certificate));
  EXPECT_FALSE(verifies(both.store, stranger.certificate));
  EXPECT_EQ(both.report, "https trusts the system's certificate authorities (" + system.authority.string() +
                             ") and those of SSL_CERT_FILE (" + company.authority.string() + ").");

  // With only the system's file loaded, company's certificate is untrusted and the report names no
  // SSL_CERT variable.
  const Store systemOnly({{Source::Kind::file, system.authority, ""}});
  EXPECT_TRUE(verifies(systemOnly.store, system.certificate));
  EXPECT_FALSE(verifies(systemOnly.store, company.certificate));
  EXPECT_THAT(systemOnly.report, Not(HasSubstr("SSL_CERT")));
}

// The sandbox's authorities all bear one name, so each store here holds at most one of them at hand.
TEST(TrustStore, TheSystemsFileIsReadOnlyWhenAnAuthorityIsLookedForThatNothingElseHolds) {
  const testing_host::ScratchDir dir;
  const Issued system = issue(dir.path() / "system", "system");
  const Issued company = issue(dir.path() / "company", "company");
  // Counts the objects the store holds so far, showing whether the system's file has been read.
  const auto held = [](const Store& store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.store)); };
  const auto later = platform::trust::SystemFile::whenLookedFor;

  // Nothing is loaded at construction, yet the report already names the system's file. The first
  // verification reads it, leaving one object, and the second finds it already held.
  const Store systemOnly({{Source::Kind::file, system.authority, ""}}, later);
  EXPECT_EQ(held(systemOnly), 0) << "nothing read before it is needed";
  EXPECT_EQ(systemOnly.report,
            "https trusts the system's certificate authorities (" + system.authority.string() + ").");
  EXPECT_TRUE(verifies(systemOnly.store, system.certificate));
  EXPECT_EQ(held(systemOnly), 1);
  EXPECT_TRUE(verifies(systemOnly.store, system.certificate)) << "and again, once read";
  EXPECT_FALSE(verifies(systemOnly.store, company.certificate));

  const Store both(
      {{Source::Kind::file, system.authority, ""}, {Source::Kind::file, company.authority, "SSL_CERT_FILE"}}, later);
  // The SSL_CERT_FILE source is loaded at once. The lookup for company's issuer is answered by
  // what is held, so the count stays at one.
  EXPECT_EQ(held(both), 1);
  EXPECT_TRUE(verifies(both.store, company.certificate));
  EXPECT_EQ(held(both), 1) << "the authority was at hand: the system's file is not read";

  // A system file that cannot be read is reported at load, although reading was deferred.
  const Store missing({{Source::Kind::file, dir.path() / "missing.pem", ""}}, later);
  EXPECT_THAT(missing.report, HasSubstr("Not read, so not trusted: " + (dir.path() / "missing.pem").string()));
}

TEST(TrustStore, AFolderOfHashedNamesIsReadAsOpenSSLsToolsReadIt) {
  const testing_host::ScratchDir dir;
  const Issued company = issue(dir.path() / "issued", "company");
  const fs::path folder = dir.path() / "certs";
  fs::create_directories(folder);
  char name[16];
  // A folder is searched by subject-name hash, so the copy is named with eight lowercase hex
  // digits and '.0'. Those 11 characters, plus the terminator, fit in 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(readCertificate(company.authority).get()));
  fs::copy_file(company.authority, folder / name);

  // There are no system sources here, and the first folder in the list does not exist. That folder
  // is reported with its error, while the second one is still used.
  const Store store(platform::trust::sourcesFor("", "", nullptr, ("/nonexistent:" + folder.string()).c_str()));
  EXPECT_TRUE(verifies(store.store, company.certificate));
  EXPECT_THAT(store.report, HasSubstr("SSL_CERT_DIR (" + folder.string() + ")"));
  EXPECT_THAT(store.report, HasSubstr("Not read, so not trusted: SSL_CERT_DIR (/nonexistent): No such file"));
}

TEST(TrustStore, WhatCannotBeReadIsLeftOutAndSaidAndTheRestStillTrusted) {
  const testing_host::ScratchDir dir;
  const Issued system = issue(dir.path(), "system");
  const fs::path empty = dir.path() / "empty.pem";
  std::fclose(std::fopen(empty.c_str(), "w"));
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "missing.pem", "No such file or directory"},
      {dir.path(), "not a file"},
      {empty, "it holds no certificate that could be read"},
  };
  for (const auto& c : cases) {
    // Each unreadable SSL_CERT_FILE is left out without spoiling the system's file. The report
    // appends the bad file's path and reason after the system's sentence.
    const Store store({{Source::Kind::file, system.authority, ""}, {Source::Kind::file, c.path, "SSL_CERT_FILE"}});
    EXPECT_TRUE(verifies(store.store, system.certificate)) << c.path;
    EXPECT_EQ(store.report, "https trusts the system's certificate authorities (" + system.authority.string() +
                                "). Not read, so not trusted: SSL_CERT_FILE (" + c.path.string() + "): " + c.reason +
                                ".");
  }
}

}  // namespace
