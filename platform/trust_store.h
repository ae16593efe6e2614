// The certificate authorities https trusts: the system's store, and beside it those that
// SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL's own tools read them (a file of PEM
// certificates; folders of hashed names, separated by ':'). Nothing else changes what is trusted.
// The store is read once per process and shared by every connection.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace platform::trust {

// Where certificates are read from, with the environment variable that named each extra one.
struct Source {
  enum class Kind { file, folder };
  Kind kind;
  std::string path;
  std::string variable;  // empty for the system's own
};

// The system's file and folder, then what the environment adds (unset or empty variables add
// nothing). `certFile` and `certDir` are the values of SSL_CERT_FILE and SSL_CERT_DIR, or null.
std::vector<Source> sourcesFor(const std::string& systemFile, const std::string& systemFolder, const char* certFile,
                               const char* certDir);

struct Loaded {
  X509_STORE* store;   // owned by the caller (one reference)
  std::string report;  // one line for the log: what is trusted, and what could not be read
};
// When the system's own file (a bundle of every authority) is read: at once, or the first time a
// certificate is looked for that no other source holds. Either way the same authorities are trusted.
enum class SystemFile { now, whenLookedFor };
// Reads every source into a new store. A source that cannot be read is left out and said so (a
// system file read when looked for only when it is missing or not a file).
Loaded load(const std::vector<Source>& sources, SystemFile systemFile = SystemFile::now);

// The process's store: the system's as libcurl knows it and the environment's, read and logged on
// first use, from any thread.
X509_STORE* sharedStore();

}  // namespace platform::trust
