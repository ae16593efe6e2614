// A blocking HTTP session over libcurl: the platform's URL session, on the caller's thread.
//
// Each session keeps its connections open for its next requests; every session of the process
// shares one TLS-session and DNS cache, so that a new connection resumes where the server allows.
// Only http and https are spoken; certificates are always verified, against the system store and
// what SSL_CERT_FILE and SSL_CERT_DIR add to it (platform/trust_store.h). Credentials go nowhere
// but the origin they were meant for: a redirect is followed only to the same scheme, host and
// port; proxies from the usual environment variables carry https only, as a tunnel (CONNECT), and
// never a request to a loopback host or a plain http one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct URLRequest {
  std::string url;
  std::string method = "GET";
  std::vector<HTTPHeader> headers;  // sent in this order
  std::string body;
  // A body supplied in pieces instead of `body`: exactly `bodyLength` bytes, read by calling
  // `bodyReader` with a buffer until it has given them all. The reader throws to abort the request.
  std::optional<std::uint64_t> bodyLength;
  std::function<std::size_t(char* buffer, std::size_t capacity)> bodyReader;
  // Starts the pieces over from the first byte, so that a redirect that keeps the body (307, 308)
  // can send it again. Without it, such a redirect fails.
  std::function<void()> bodyRewind;
  double timeoutInterval = 60;  // longest wait for further data, in seconds
  int cachePolicy = 0;          // protocol-defined caching

  void setValue(std::string value, std::string header);  // replaces a header of that name
};

struct URLResponse {
  std::string url;
  bool isHTTP = true;
  std::int64_t statusCode = 0;
  std::vector<HTTPHeader> headers;
};

// URL-loading error codes.
namespace url_error {
inline constexpr int kUnknown = -1;
inline constexpr int kCancelled = -999;
inline constexpr int kBadURL = -1000;
inline constexpr int kTimedOut = -1001;
inline constexpr int kUnsupportedURL = -1002;
inline constexpr int kCannotFindHost = -1003;
inline constexpr int kCannotConnectToHost = -1004;
inline constexpr int kNetworkConnectionLost = -1005;
inline constexpr int kDNSLookupFailed = -1006;
inline constexpr int kHTTPTooManyRedirects = -1007;
inline constexpr int kResourceUnavailable = -1008;
inline constexpr int kNotConnectedToInternet = -1009;
inline constexpr int kBadServerResponse = -1011;
inline constexpr int kCannotDecodeRawData = -1015;
inline constexpr int kCannotDecodeContentData = -1016;
inline constexpr int kCannotParseResponse = -1017;
inline constexpr int kInternationalRoamingOff = -1018;
inline constexpr int kCallIsActive = -1019;
inline constexpr int kDataNotAllowed = -1020;
inline constexpr int kRequestBodyStreamExhausted = -1021;
inline constexpr int kDataLengthExceedsMaximum = -1103;
inline constexpr int kCannotOpenFile = -3001;
inline constexpr int kSecureConnectionFailed = -1200;
inline constexpr int kServerCertificateUntrusted = -1202;
inline constexpr int kClientCertificateRejected = -1205;
// Ours: a redirect to another scheme, host or port, which would take the request's credentials
// (its Authorization header, a token in its body) somewhere they were not meant for.
inline constexpr int kRedirectToOtherOrigin = -1900;
}  // namespace url_error

// A failure of the HTTP stack. Its domain text contains none of the words the message rules look
// for, so that only the description decides.
class URLError : public std::runtime_error {
 public:
  static constexpr const char* kDomain = "URLLoadingErrorDomain";
  URLError(int code, std::string description) : std::runtime_error(std::move(description)), code_(code) {}
  int code() const { return code_; }
  const char* domain() const { return kDomain; }
  std::string description() const { return what(); }

 private:
  int code_;
};

struct SessionConfiguration {
  double timeoutIntervalForRequest = 60;       // longest wait for further data
  double timeoutIntervalForResource = 604800;  // longest time for the whole transfer (7 days)
  // The most of a reply body held in memory; a longer reply fails with kDataLengthExceedsMaximum.
  std::size_t maximumReplyBytes = 16 * 1024 * 1024;
  static SessionConfiguration defaultConfiguration() { return {}; }
};

class URLSession {
 public:
  explicit URLSession(SessionConfiguration configuration = SessionConfiguration::defaultConfiguration());
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // The process's shared session, made on first use.
  static URLSession& shared();

  const SessionConfiguration& configuration() const;

  // Sends the request and waits for the whole reply, following redirects within the request's
  // origin (at most 4). A reply that ends early, has no status line or is longer than the
  // configuration allows throws, as does a redirect elsewhere; any status is a success here.
  // Throws URLError.
  std::pair<std::string, URLResponse> perform(const URLRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
