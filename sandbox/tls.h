// TLS for the sandbox: a private certificate authority and a server certificate it signs, made
// with OpenSSL on first start and kept in the data folder, and the server's TLS context.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct TlsFiles {
  std::filesystem::path certificate;  // the server's certificate, PEM
  std::filesystem::path key;          // its private key, PEM, 0600
  // The authority a client must trust; absent when the certificate was given to the sandbox.
  std::optional<std::filesystem::path> authority;
};

// The names a certificate the sandbox makes is for: what a client on this machine dials.
inline const std::vector<std::string> kLocalNames = {"127.0.0.1", "::1", "localhost"};

// In `folder` (made 0700): the authority, made once and kept across restarts (its key 0600), and a
// certificate for kLocalNames that it signs, made again when missing, near its end or signed by
// another authority. Throws std::runtime_error with the reason when a file there cannot be used.
TlsFiles prepareCertificates(const std::filesystem::path& folder);

// A certificate for `names` (IP addresses or DNS names), signed by the authority whose certificate
// and key are in `authorityCertificate` and `authorityKey` (both made there when missing), written
// to `out.certificate` and `out.key`. Tests make certificates for other names with it.
void issueCertificate(const std::filesystem::path& authorityCertificate, const std::filesystem::path& authorityKey,
                      const std::vector<std::string>& names, const TlsFiles& out);

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// A server context for TLS 1.2 and 1.3 only, with the certificate and key of `files`, resuming
// sessions by ticket. Throws std::runtime_error with OpenSSL's reason.
SslContext serverContext(const TlsFiles& files);

}  // namespace sandbox
