#include "platform/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

Loaded load(const std::vector<Source>& sources) {
  X509_STORE* store = X509_STORE_new();
  if (!store) throw std::bad_alloc();
  std::vector<std::string> system, added, unread;
  for (const auto& source : sources) {
    std::string problem = problemWith(source);
    if (problem.empty()) {
      ERR_clear_error();
      const int loaded = source.kind == Source::Kind::file ? X509_STORE_load_file(store, source.path.c_str())
                                                           : X509_STORE_load_path(store, source.path.c_str());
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
        load(sourcesFor(systemFile, systemFolder, std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")));
    log_sink::writeLine(loaded.report);
    return loaded.store;
  }();
  return store;
}

}  // namespace platform::trust
