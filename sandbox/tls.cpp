/*
 * Produces and loads the sandbox's TLS material with OpenSSL: a private certificate authority, a
 * server certificate signed by it, and the server context that presents it. prepareCertificates
 * keeps all of it in one owner-only folder, reusing the authority unless it is near its end, and
 * rewriting the server pair whenever it does not match, was not signed by that authority or is
 * near its end. issueCertificate signs a pair for given names with an authority at other paths.
 * OpenSSL failures become std::runtime_error carrying the library's reason when one is queued, and
 * PEM files are written atomically, key before certificate.
 */
#include "sandbox/tls.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

#include "common/atomic_file.h"
#include "sandbox/wire.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// Deleters for the unique_ptr aliases below, so OpenSSL objects are freed on every path, including
// the throws from fail().
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

constexpr long kDay = 24 * 3600;
constexpr long kAuthorityDays = 10 * 365;
// Within what browsers take from any authority, so that a browser trusting the authority takes it.
constexpr long kServerDays = 397;
// A certificate this close to its end is made again rather than left to expire under a client.
constexpr long kRenewDays = 30;

// Takes the earliest queued OpenSSL error and clears the rest, so stale errors cannot surface in a
// later message; with nothing queued, the message stands alone.
[[noreturn]] void fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw std::runtime_error(what);
  // ERR_error_string_n truncates to this buffer and always terminates it.
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(what + " (" + reason + ")");
}

Key newKey() {
  // Each key, for the authority and for every server certificate, is an EC key on the P-256 curve.
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

bool isAddress(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Builds the extension from OpenSSL's config syntax; the context names the issuer so that values
// such as keyid:always can draw on it. The extension is freed whether or not it was added.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  const bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  if (!added) fail("cannot add the certificate extension " + value);
}

// Appends a UTF-8 entry; length -1 makes OpenSSL read the value up to its terminator.
void addName(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                 -1, 0) != 1)
    fail("cannot name the certificate");
}

struct Authority {
  Certificate certificate;
  Key key;
};

// A certificate for `key`, signed by `issuer` (itself when absent).
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, long days, const Authority* issuer,
                            const std::vector<std::pair<int, std::string>>& extensions) {
  // The serial is a random number of up to 127 bits, so certificates differ without a stored
  // counter, and validity runs from an hour back to days after now. The public key is set before
  // the extensions because the subject key identifier hash is taken from it.
  Certificate certificate(X509_new());
  if (!certificate) fail("cannot make a certificate");
  X509* c = certificate.get();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  if (X509_set_version(c, X509_VERSION_3) != 1 || !serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, 0) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) ||
      // An hour back, for a client whose clock is a little behind.
      !X509_gmtime_adj(X509_getm_notBefore(c), -3600) || !X509_gmtime_adj(X509_getm_notAfter(c), days * kDay) ||
      X509_set_pubkey(c, key) != 1)
    fail("cannot make a certificate");
  X509_NAME* subject = X509_get_subject_name(c);
  addName(subject, "O", "Plinthmark sandbox");
  addName(subject, "CN", commonName);
  X509* issuerCertificate = issuer ? issuer->certificate.get() : c;
  if (X509_set_issuer_name(c, X509_get_subject_name(issuerCertificate)) != 1) fail("cannot make a certificate");
  for (const auto& [nid, value] : extensions) addExtension(c, issuerCertificate, nid, value);
  // With no issuer, the certificate's own key signs it; signing comes last because any later
  // change would void the signature.
  if (X509_sign(c, issuer ? issuer->key.get() : key, EVP_sha256()) <= 0) fail("cannot sign a certificate");
  return certificate;
}

// pathlen:0 lets the authority sign server certificates but no further authorities; it lasts
// kAuthorityDays.
Authority makeAuthority() {
  Authority authority{nullptr, newKey()};
  authority.certificate = makeCertificate(authority.key.get(), "Plinthmark sandbox private CA", kAuthorityDays, nullptr,
                                          {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                           {NID_subject_key_identifier, "hash"},
                                           {NID_authority_key_identifier, "keyid:always"}});
  return authority;
}

std::pair<Certificate, Key> makeServerCertificate(const Authority& authority, const std::vector<std::string>& names) {
  if (names.empty()) throw std::invalid_argument("a certificate needs a name");
  std::string alternatives;
  for (const auto& name : names) {
    if (name.find_first_of(",\r\n") != std::string::npos) throw std::invalid_argument("bad name: " + name);
    alternatives += (alternatives.empty() ? "" : ",") + std::string(isAddress(name) ? "IP:" : "DNS:") + name;
  }
  Key key = newKey();
  Certificate certificate = makeCertificate(key.get(), names.front(), kServerDays, &authority,
                                            {{NID_basic_constraints, "critical,CA:FALSE"},
                                             {NID_key_usage, "critical,digitalSignature"},
                                             {NID_ext_key_usage, "serverAuth"},
                                             {NID_subject_alt_name, alternatives},
                                             {NID_subject_key_identifier, "hash"},
                                             {NID_authority_key_identifier, "keyid:always"}});
  return {std::move(certificate), std::move(key)};
}

// Written whole or not at all, never through a link planted at the path.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  // A truthy result from writeAtomically is taken as failure; the folder itself is not synced.
  common::AtomicWriteOptions options;
  options.mode = mode;
  options.syncFolder = common::SyncFolder::no;
  if (common::writeAtomically(path, text, options)) throw std::runtime_error("cannot write " + path.string());
}

// The bytes are copied out before the memory BIO is freed, since data points into it.
std::string pemOf(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot write a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Written with no cipher, so readKey and serverContext load it without a passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A missing file and an unparseable one both end in fail() naming the path.
Certificate readCertificate(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) fail("cannot read the certificate " + path.string());
  return certificate;
}

Key readKey(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) fail("cannot read the key " + path.string());
  return key;
}

// True when notAfter is at or before now plus days: with kRenewDays 30, a certificate ending in 29
// days counts and one ending in 31 does not. A comparison error, returned as 0, also counts as
// ending.
bool endsWithin(X509* certificate, long days) {
  std::time_t horizon = std::time(nullptr) + days * kDay;
  return X509_cmp_time(X509_get0_notAfter(certificate), &horizon) <= 0;
}

// The authority at these paths, made when neither file is there. One that exists but cannot be
// used is an error: clients trust it, and a new one would quietly break them.
Authority authorityAt(const fs::path& certificatePath, const fs::path& keyPath) {
  // A path whose existence cannot be checked counts as missing.
  std::error_code ec;
  const bool haveCertificate = fs::exists(certificatePath, ec), haveKey = fs::exists(keyPath, ec);
  if (haveCertificate || haveKey) {
    const std::string advice = "; remove " + certificatePath.string() + " and " + keyPath.string() +
                               " to make a new authority, which clients must then trust instead";
    // A lone key or certificate is refused rather than completed, so neither is overwritten.
    if (!haveCertificate || !haveKey) throw std::runtime_error("half of the certificate authority is missing" + advice);
    try {
      Authority authority{readCertificate(certificatePath), readKey(keyPath)};
      if (X509_check_private_key(authority.certificate.get(), authority.key.get()) != 1)
        fail("the certificate authority's key does not match its certificate");
      // An authority near its end falls through below and is replaced, both files rewritten;
      // clients must then trust the new one.
      if (!endsWithin(authority.certificate.get(), kRenewDays)) return authority;
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(e.what() + advice);
    }
  }
  Authority authority = makeAuthority();
  // The key first: a certificate without its key would stop the next start.
  writeFile(keyPath, pemOf(authority.key.get()), 0600);
  writeFile(certificatePath, pemOf(authority.certificate.get()), 0644);
  return authority;
}

// Key first, as for the authority: if the certificate write then fails, the next start finds a
// mismatched pair and remakes both.
void writeServerCertificate(const Authority& authority, const std::vector<std::string>& names, const TlsFiles& out) {
  auto [certificate, key] = makeServerCertificate(authority, names);
  writeFile(out.key, pemOf(key.get()), 0600);
  writeFile(out.certificate, pemOf(certificate.get()), 0644);
}

// The server's certificate and key as they are on disk: they match, the authority signed them,
// and they are not near their end.
bool usableServerFiles(const TlsFiles& files, const Authority& authority) {
  try {
    Certificate certificate = readCertificate(files.certificate);
    Key key = readKey(files.key);
    const bool usable = X509_check_private_key(certificate.get(), key.get()) == 1 &&
                        X509_verify(certificate.get(), authority.key.get()) == 1 &&
                        !endsWithin(certificate.get(), kRenewDays);
    // Drops errors the checks queued, so they cannot surface in a later fail().
    ERR_clear_error();
    return usable;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Both creation and the chmod must succeed; an existing folder is also narrowed to 0700.
void makePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder.string());
}

}  // namespace

// The four file names are fixed inside folder; the returned files include the authority's
// certificate path. The server pair is rewritten for kLocalNames only when the existing one fails
// usableServerFiles.
TlsFiles prepareCertificates(const fs::path& folder) {
  makePrivateFolder(folder);
  const TlsFiles files{folder / "server.pem", folder / "server-key.pem", folder / "ca.pem"};
  const Authority authority = authorityAt(*files.authority, folder / "ca-key.pem");
  if (!usableServerFiles(files, authority)) writeServerCertificate(authority, kLocalNames, files);
  return files;
}

// Unlike prepareCertificates, this always writes a fresh pair to out, whatever is there already.
void issueCertificate(const fs::path& authorityCertificate, const fs::path& authorityKey,
                      const std::vector<std::string>& names, const TlsFiles& out) {
  writeServerCertificate(authorityAt(authorityCertificate, authorityKey), names, out);
}

// Accepts TLS 1.2 and later, with renegotiation off and the server's cipher order preferred. The
// session id context lets sessions resumed against this context be accepted; its length drops the
// string's terminator.
SslContext serverContext(const TlsFiles& files) {
  SslContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("cannot start TLS");
  SSL_CTX* c = context.get();
  static const unsigned char kSessionContext[] = "plinthmark-sandbox";
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1) != 1)
    fail("cannot start TLS");
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Writes may end part-way on a socket that would block; the connection waits and goes on.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The chain file may hold the server certificate followed by the certificates above it;
  // SSL_CTX_check_private_key then confirms the loaded key matches.
  if (SSL_CTX_use_certificate_chain_file(c, files.certificate.c_str()) != 1)
    fail("cannot use the certificate " + files.certificate.string());
  if (SSL_CTX_use_PrivateKey_file(c, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("cannot use the key " + files.key.string());
  if (SSL_CTX_check_private_key(c) != 1) fail("the key " + files.key.string() + " does not match the certificate");
  return context;
}

}  // namespace sandbox
