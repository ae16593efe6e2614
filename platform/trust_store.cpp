#include "platform/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/log_sink.h"

namespace platform::trust {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(separator, start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

// Why a source cannot be read, or nothing when it can be tried.
std::string problemWith(const Source& source) {
  struct stat status {};
  if (::stat(source.path.c_str(), &status) != 0) return std::strerror(errno);
  if (source.kind == Source::Kind::file && !S_ISREG(status.st_mode)) return "not a file";
  if (source.kind == Source::Kind::folder && !S_ISDIR(status.st_mode)) return "not a folder";
  return {};
}

// The system's bundle holds every authority of the system, and parsing it costs more processor time
// than a whole publish of a few photos; the system's folder of hashed names holds the same ones and
// is read one certificate at a time, as each is looked for. So the bundle is read only the first time
// a certificate is looked for that nothing else holds (a system without such a folder, or a
// certificate the bundle alone has), and then whole: what is trusted is the same, only when it is
// read differs. Like OpenSSL's own folder lookups, it is asked only when no authority of the name
// looked for is at hand already.
struct LaterFile {
  std::string path;
  std::once_flag read;
};

int readFileWhenLookedFor(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  auto* later = static_cast<LaterFile*>(X509_LOOKUP_get_method_data(lookup));
  if (!later || type != X509_LU_X509) return 0;
  std::call_once(later->read, [&] {
    X509_load_cert_crl_file(lookup, later->path.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* certificate = held ? X509_OBJECT_get0_X509(held) : nullptr;
  const int ok = certificate && X509_OBJECT_set1_X509(found, certificate);
  // Lent, as OpenSSL's own lookups lend what the store holds: the caller takes its own reference.
  if (ok) X509_free(certificate);
  X509_STORE_unlock(store);
  return ok;
}

void forgetFile(X509_LOOKUP* lookup) { delete static_cast<LaterFile*>(X509_LOOKUP_get_method_data(lookup)); }

const X509_LOOKUP_METHOD* readWhenLookedFor() {
  // Made once and kept: every store of the process may use it.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("file read when looked for");
    if (!made) throw std::bad_alloc();
    X509_LOOKUP_meth_set_get_by_subject(made, &readFileWhenLookedFor);
    X509_LOOKUP_meth_set_free(made, &forgetFile);
    return made;
  }();
  return method;
}

// Adds the file to `store` to be read when a certificate is looked for that it may hold.
bool addLater(X509_STORE* store, const std::string& path) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(readWhenLookedFor()));
  if (!lookup) return false;
  auto* later = new LaterFile{path, {}};
  if (!X509_LOOKUP_set_method_data(lookup, later)) {
    delete later;
    return false;
  }
  return true;
}

std::string defaultPath(CURL* probe, CURLINFO which) {
  char* path = nullptr;
  return probe && curl_easy_getinfo(probe, which, &path) == CURLE_OK && path ? path : "";
}

}  // namespace

std::vector<Source> sourcesFor(const std::string& systemFile, const std::string& systemFolder, const char* certFile,
                               const char* certDir) {
  std::vector<Source> sources;
  if (!systemFile.empty()) sources.push_back({Source::Kind::file, systemFile, ""});
  if (!systemFolder.empty()) sources.push_back({Source::Kind::folder, systemFolder, ""});
  if (certFile && *certFile) sources.push_back({Source::Kind::file, certFile, "SSL_CERT_FILE"});
  // OpenSSL's tools take a list of folders here, separated as PATH is.
  if (certDir) {
    for (auto& folder : split(certDir, ':')) sources.push_back({Source::Kind::folder, folder, "SSL_CERT_DIR"});
  }
  return sources;
}

Loaded load(const std::vector<Source>& sources, SystemFile systemFile) {
  X509_STORE* store = X509_STORE_new();
  if (!store) throw std::bad_alloc();
  std::vector<std::string> system, added, unread;
  // The system's bundle goes last, after every source that answers sooner.
  std::vector<const Source*> ordered;
  for (const auto& source : sources) {
    if (!(source.kind == Source::Kind::file && source.variable.empty())) ordered.push_back(&source);
  }
  for (const auto& source : sources) {
    if (source.kind == Source::Kind::file && source.variable.empty()) ordered.push_back(&source);
  }
  for (const Source* each : ordered) {
    const Source& source = *each;
    std::string problem = problemWith(source);
    if (problem.empty()) {
      ERR_clear_error();
      int loaded = 0;
      if (source.kind == Source::Kind::folder) {
        loaded = X509_STORE_load_path(store, source.path.c_str());
      } else if (source.variable.empty() && systemFile == SystemFile::whenLookedFor) {
        loaded = addLater(store, source.path);
      } else {
        loaded = X509_STORE_load_file(store, source.path.c_str());
      }
      if (loaded != 1) problem = "it holds no certificate that could be read";
      ERR_clear_error();
    }
    const std::string name = source.variable.empty() ? source.path : source.variable + " (" + source.path + ")";
    if (!problem.empty()) {
      unread.push_back(name + ": " + problem);
    } else {
      (source.variable.empty() ? system : added).push_back(name);
    }
  }
  std::string report = system.empty()
                           ? "https trusts no certificate authority of the system"
                           : "https trusts the system's certificate authorities (" + joined(system, ", ") + ")";
  if (!added.empty()) report += " and those of " + joined(added, " and ");
  report += ".";
  if (!unread.empty()) report += " Not read, so not trusted: " + joined(unread, "; ") + ".";
  return {store, report};
}

X509_STORE* sharedStore() {
  // Built once and never freed: every connection of the process holds it until the end.
  static X509_STORE* const store = [] {
    CURL* probe = curl_easy_init();
    const std::string systemFile = defaultPath(probe, CURLINFO_CAINFO);
    const std::string systemFolder = defaultPath(probe, CURLINFO_CAPATH);
    if (probe) curl_easy_cleanup(probe);
    Loaded loaded =
        load(sourcesFor(systemFile, systemFolder, std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")),
             SystemFile::whenLookedFor);
    log_sink::writeLine(loaded.report);
    return loaded.store;
  }();
  return store;
}

}  // namespace platform::trust
