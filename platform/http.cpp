#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/scope_guard.h"
#include "platform/trust_store.h"
#include "platform/url.h"

namespace platform {

namespace {

// The URL-loading code and description for each libcurl failure, in the order libcurl documents
// its error codes. Codes of protocols we never speak (FTP, LDAP, TFTP, SSH, RTSP, ...) are absent
// and fall back to kUnknown.
struct CurlFailure {
  CURLcode curl;
  int code;
  const char* description;
};

constexpr const char* kTimedOutText = "The request timed out.";
constexpr const char* kConnectionLostText = "The network connection was lost.";
constexpr const char* kCannotConnectText = "Could not connect to the server.";
constexpr const char* kSecureConnectionText =
    "An SSL error has occurred and a secure connection to the server cannot be made.";
constexpr const char* kUntrustedText = "The certificate for this server is invalid.";
constexpr const char* kBadResponseText = "The server returned a bad response.";
constexpr const char* kUnknownText = "An unknown error occurred.";

constexpr CurlFailure kCurlFailures[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, url_error::kUnsupportedURL, "The URL is not supported."},
    {CURLE_FAILED_INIT, url_error::kUnknown, kUnknownText},
    {CURLE_URL_MALFORMAT, url_error::kBadURL, "The URL is malformed."},
    {CURLE_NOT_BUILT_IN, url_error::kUnsupportedURL, "The URL is not supported."},
    {CURLE_COULDNT_RESOLVE_PROXY, url_error::kDNSLookupFailed, "The proxy's name could not be looked up."},
    {CURLE_COULDNT_RESOLVE_HOST, url_error::kCannotFindHost,
     "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_CONNECT, url_error::kCannotConnectToHost, kCannotConnectText},
    {CURLE_WEIRD_SERVER_REPLY, url_error::kBadServerResponse, kBadResponseText},
    {CURLE_HTTP2, url_error::kBadServerResponse, kBadResponseText},
    {CURLE_PARTIAL_FILE, url_error::kNetworkConnectionLost, kConnectionLostText},
    {CURLE_WRITE_ERROR, url_error::kUnknown, kUnknownText},
    {CURLE_UPLOAD_FAILED, url_error::kBadServerResponse, kBadResponseText},
    {CURLE_READ_ERROR, url_error::kRequestBodyStreamExhausted, "The request body could not be read."},
    {CURLE_OUT_OF_MEMORY, url_error::kUnknown, kUnknownText},
    {CURLE_OPERATION_TIMEDOUT, url_error::kTimedOut, kTimedOutText},
    {CURLE_RANGE_ERROR, url_error::kBadServerResponse, kBadResponseText},
    {CURLE_HTTP_POST_ERROR, url_error::kUnknown, kUnknownText},
    {CURLE_SSL_CONNECT_ERROR, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_ABORTED_BY_CALLBACK, url_error::kCancelled, "The request was cancelled."},
    {CURLE_BAD_FUNCTION_ARGUMENT, url_error::kUnknown, kUnknownText},
    {CURLE_INTERFACE_FAILED, url_error::kCannotConnectToHost, kCannotConnectText},
    {CURLE_TOO_MANY_REDIRECTS, url_error::kHTTPTooManyRedirects, "There were too many redirects."},
    {CURLE_GOT_NOTHING, url_error::kNetworkConnectionLost, kConnectionLostText},
    {CURLE_SSL_ENGINE_NOTFOUND, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_SSL_ENGINE_SETFAILED, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_SEND_ERROR, url_error::kNetworkConnectionLost, kConnectionLostText},
    {CURLE_RECV_ERROR, url_error::kNetworkConnectionLost, kConnectionLostText},
    {CURLE_SSL_CERTPROBLEM, url_error::kClientCertificateRejected, "The client certificate could not be used."},
    {CURLE_SSL_CIPHER, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_PEER_FAILED_VERIFICATION, url_error::kServerCertificateUntrusted, kUntrustedText},
    {CURLE_BAD_CONTENT_ENCODING, url_error::kCannotDecodeContentData, "The content encoding could not be decoded."},
    {CURLE_USE_SSL_FAILED, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_SEND_FAIL_REWIND, url_error::kRequestBodyStreamExhausted, "The request body could not be sent again."},
    {CURLE_SSL_ENGINE_INITFAILED, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_SSL_SHUTDOWN_FAILED, url_error::kSecureConnectionFailed, kSecureConnectionText},
    {CURLE_SSL_CRL_BADFILE, url_error::kServerCertificateUntrusted, kUntrustedText},
    {CURLE_SSL_ISSUER_ERROR, url_error::kServerCertificateUntrusted, kUntrustedText},
    {CURLE_NO_CONNECTION_AVAILABLE, url_error::kCannotConnectToHost, kCannotConnectText},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, url_error::kServerCertificateUntrusted, kUntrustedText},
    {CURLE_SSL_INVALIDCERTSTATUS, url_error::kServerCertificateUntrusted, kUntrustedText},
    {CURLE_HTTP2_STREAM, url_error::kNetworkConnectionLost, kConnectionLostText},
    {CURLE_RECURSIVE_API_CALL, url_error::kUnknown, kUnknownText},
    {CURLE_HTTP3, url_error::kBadServerResponse, kBadResponseText},
    {CURLE_QUIC_CONNECT_ERROR, url_error::kCannotConnectToHost, kCannotConnectText},
    {CURLE_PROXY, url_error::kCannotConnectToHost, kCannotConnectText},
    {CURLE_SSL_CLIENTCERT, url_error::kClientCertificateRejected, "The server requires a client certificate."},
    {CURLE_UNRECOVERABLE_POLL, url_error::kUnknown, kUnknownText},
};

URLError errorFor(CURLcode result, long osErrno) {
  // libcurl reports an absent route as a failed connect; the platform calls that being offline.
  if (result == CURLE_COULDNT_CONNECT && (osErrno == ENETUNREACH || osErrno == ENETDOWN)) {
    return URLError(url_error::kNotConnectedToInternet, "The Internet connection appears to be offline.");
  }
  for (const auto& failure : kCurlFailures) {
    if (failure.curl == result) return URLError(failure.code, failure.description);
  }
  return URLError(url_error::kUnknown, kUnknownText);
}

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw URLError(url_error::kUnknown, kUnknownText);
  });
}

const std::string kNoBody;

bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool isValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"';
  });
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

using Clock = std::chrono::steady_clock;

// Everything one transfer's callbacks share with perform().
struct Transfer {
  const URLRequest* request = nullptr;
  std::string body;
  URLResponse response;
  bool sawStatusLine = false;

  Clock::time_point lastActivity = Clock::now();
  Clock::duration idleLimit{};
  bool stalled = false;

  std::size_t maximumBody = 0;
  bool tooLarge = false;

  std::uint64_t bodySent = 0;
  bool bodyExhausted = false;
  std::exception_ptr readerError;

  void touch() { lastActivity = Clock::now(); }
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->touch();
  if (size * count > transfer->maximumBody - transfer->body.size()) {
    // Held whole in memory, so bounded: far beyond any answer of the service, short of harm.
    transfer->tooLarge = true;
    return 0;
  }
  transfer->body.append(data, size * count);
  return size * count;
}

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->touch();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or redirect reply's headers are not the final ones.
    transfer->sawStatusLine = true;
    transfer->response.headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    transfer->response.headers.push_back({std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
  }
  return line.size();
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->touch();
  const std::uint64_t remaining = *transfer->request->bodyLength - transfer->bodySent;
  if (remaining == 0) return 0;
  const size_t capacity = static_cast<size_t>(std::min<std::uint64_t>(size * count, remaining));
  size_t given = 0;
  try {
    given = transfer->request->bodyReader(buffer, capacity);
  } catch (...) {
    transfer->readerError = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  if (given == 0 || given > capacity) {
    // A body shorter than announced would leave the server waiting for the rest.
    transfer->bodyExhausted = true;
    return CURL_READFUNC_ABORT;
  }
  transfer->bodySent += given;
  return given;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  (void)dlnow;
  (void)ulnow;
  if (Clock::now() - transfer->lastActivity > transfer->idleLimit) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

long millisecondsFor(double seconds) {
  if (!(seconds > 0) || std::isnan(seconds)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 2e9 ? 2000000000L : static_cast<long>(ms);
}

// A service moves a request once or twice at most; a longer road is a loop or a misconfigured
// proxy, and every hop of an upload sends the whole photo again.
constexpr int kMaxRedirects = 4;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a request goes: scheme, host and port (the scheme's default when none is written).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::optional<Origin> originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (auto* text : {&*scheme, &*host}) {
    std::transform(text->begin(), text->end(), text->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return Origin{*scheme, *host, *port};
}

// A proxy from the environment sees only an encrypted tunnel: requests to this machine never go
// through one, and neither does plain http, whose headers and body a proxy would read in clear.
void useProxyOnlyAsTunnel(CURL* curl, const std::optional<Origin>& origin) {
  if (!origin || origin->scheme != "https" || isLoopbackHost(origin->host)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
}

// Workers that start together would each open a connection to the service before any has a TLS
// session to resume, and each pay a full handshake. So the first connection to an origin goes
// alone; the others wait until its session is in the shared cache (or it has failed, or a short
// while has passed), then resume that session.
class FirstHandshake {
 public:
  struct Gate {
    enum class State { unknown, opening, settled };
    State state = State::unknown;
    bool sessionHooked = false;  // the opener's session will be announced by onNewSession
  };

  static FirstHandshake& instance() {
    static FirstHandshake* const made = new FirstHandshake();  // lives as long as the process
    return *made;
  }

  Gate* gateFor(const std::string& origin) {
    std::lock_guard guard(mutex_);
    auto& gate = gates_[origin];
    if (!gate) gate = std::make_unique<Gate>();
    return gate.get();
  }

  // True when this transfer opens the first connection and must call opened() when its transfer ends.
  bool enter(Gate* gate, std::chrono::milliseconds longest) {
    std::unique_lock guard(mutex_);
    const auto until = std::chrono::steady_clock::now() + longest;
    changed_.wait_until(guard, until, [&] { return gate->state != Gate::State::opening; });
    if (gate->state != Gate::State::unknown) return false;  // settled, or still opening: go ahead
    gate->state = Gate::State::opening;
    gate->sessionHooked = false;
    return true;
  }

  void settle(Gate* gate) {
    std::lock_guard guard(mutex_);
    if (gate->state == Gate::State::opening) gate->state = Gate::State::settled;
    changed_.notify_all();
  }

  // The opener's connection is up; without a hook on its session, that is as long as waiting helps
  // (a session of TLS 1.2 is stored during the handshake).
  void connected(Gate* gate) {
    std::unique_lock guard(mutex_);
    if (gate->sessionHooked) return;
    guard.unlock();
    settle(gate);
  }

  void hooked(Gate* gate) {
    std::lock_guard guard(mutex_);
    gate->sessionHooked = true;
  }

  // The opener's transfer ended: a failed one leaves the first connection to the next transfer.
  void opened(Gate* gate, bool succeeded) {
    std::lock_guard guard(mutex_);
    if (gate->state == Gate::State::opening) gate->state = succeeded ? Gate::State::settled : Gate::State::unknown;
    changed_.notify_all();
  }

  // The longest a transfer waits for another's first handshake: past this, a full handshake of its
  // own costs less than waiting longer.
  static constexpr std::chrono::milliseconds kLongestWait{2000};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;  // one per origin spoken to: a handful
};

int gateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

using NewSessionCallback = int (*)(SSL*, SSL_SESSION*);
std::atomic<NewSessionCallback> librarysNewSession{nullptr};

// libcurl's own callback stores the session in the shared cache; once it has, a waiting transfer
// can resume it.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const NewSessionCallback stored = librarysNewSession.load();
  const int kept = stored ? stored(ssl, session) : 0;
  if (auto* gate = static_cast<FirstHandshake::Gate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), gateIndex()))) {
    FirstHandshake::instance().settle(gate);
  }
  return kept;
}

// Every TLS connection verifies against the one store the process read, instead of reading the
// system's bundle again for each connection. `gate`: this connection opens the origin's first.
CURLcode useSharedTrust(CURL*, void* sslContext, void* gate) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set1_cert_store(context, trust::sharedStore());
  if (gate == nullptr) return CURLE_OK;
  const NewSessionCallback current = SSL_CTX_sess_get_new_cb(context);
  if (current != nullptr && current != &onNewSession && gateIndex() >= 0) {
    librarysNewSession.store(current);
    SSL_CTX_set_ex_data(context, gateIndex(), gate);
    SSL_CTX_sess_set_new_cb(context, &onNewSession);
    FirstHandshake::instance().hooked(static_cast<FirstHandshake::Gate*>(gate));
  }
  return CURLE_OK;
}

int onConnected(void* gate, char*, char*, int, int) {
  FirstHandshake::instance().connected(static_cast<FirstHandshake::Gate*>(gate));
  return CURL_PREREQFUNC_OK;
}

void verifyAgainstSharedTrust(CURL* curl, FirstHandshake::Gate* opening) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A libcurl without the hook keeps its own defaults; it never goes without verification.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &useSharedTrust) == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, opening);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (opening) {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, opening);
  }
}

// One request on the road of redirects: where it goes, with which method, and whether the
// request's body goes along.
struct Hop {
  std::string url;
  std::string method;
  bool withBody;
};

// What a redirect makes of the request, as browsers and libcurl do it: 303 asks for a GET, 301
// and 302 turn a POST into a GET, 307 and 308 repeat the request as it was, body included.
Hop nextHop(const URLRequest& request, const Hop& hop, long status, const char* location) {
  Hop next{location, hop.method, hop.withBody};
  if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
    next.method = "GET";
    next.withBody = false;
  }
  if (next.withBody && request.bodyLength) {
    if (!request.bodyRewind) {
      throw URLError(url_error::kRequestBodyStreamExhausted, "The request body could not be sent again.");
    }
    request.bodyRewind();
  }
  return next;
}

void setMethodAndBody(CURL* curl, const URLRequest& request, const Hop& hop, Transfer& transfer) {
  const bool streamed = hop.withBody && request.bodyLength.has_value();
  const bool hasBody = streamed || (hop.withBody && !request.body.empty());
  const std::string& method = hop.method;
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hasBody || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (streamed) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*request.bodyLength));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    } else {
      const std::string& body = hop.withBody ? request.body : kNoBody;
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

void URLRequest::setValue(std::string value, std::string header) {
  for (auto& existing : headers) {
    if (strcasecmp(existing.name.c_str(), header.c_str()) == 0) {
      existing.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(header), std::move(value)});
}

namespace {

// DNS answers and TLS sessions, shared by every session of the process: a connection that the
// upload session opens resumes the TLS session that another session's connection began.
class ProcessShare {
 public:
  static CURLSH* handle() {
    // Lives until the process ends, with the sessions that use it.
    static ProcessShare* const share = new ProcessShare();
    return share->share_;
  }

 private:
  ProcessShare() {
    ensureGlobalInit();
    share_ = curl_share_init();
    if (!share_) throw URLError(url_error::kUnknown, kUnknownText);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ProcessShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ProcessShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ProcessShare*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ProcessShare*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* share_ = nullptr;
  // libcurl wants one lock per kind of shared data.
  std::array<std::mutex, static_cast<std::size_t>(CURL_LOCK_DATA_LAST)> locks_;
};

}  // namespace

struct URLSession::Impl {
  SessionConfiguration configuration;
  CURLSH* share = nullptr;

  // Easy handles keep their own connection cache, so a handle taken back from this pool reuses
  // the connection its last request left open. libcurl does not support one connection cache
  // shared by transfers running in several threads at once, so connections live in the handles
  // and only DNS and TLS sessions live in the share.
  std::mutex poolMutex;
  std::vector<CURL*> idle;
  static constexpr std::size_t kMaxIdle = 8;

  explicit Impl(SessionConfiguration config) : configuration(config) {
    ensureGlobalInit();
    share = ProcessShare::handle();
  }

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }

  CURL* acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (!handle) throw URLError(url_error::kUnknown, kUnknownText);
    return handle;
  }

  // Returns the handle to the pool on every path out of perform().
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), handle_(impl.acquire()) {}
    ~Lease() { impl_.release(handle_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    Impl& impl_;
    CURL* handle_;
  };

  void release(CURL* handle) {
    // Forget this request's options (and pointers into it); connections and caches stay.
    curl_easy_reset(handle);
    std::lock_guard guard(poolMutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }
};

URLSession::URLSession(SessionConfiguration configuration) : impl_(std::make_unique<Impl>(configuration)) {}
URLSession::~URLSession() = default;

URLSession& URLSession::shared() {
  // Lives until the process ends, like the platform's own.
  static URLSession* session = new URLSession();
  return *session;
}

const SessionConfiguration& URLSession::configuration() const { return impl_->configuration; }

std::pair<std::string, URLResponse> URLSession::perform(const URLRequest& request) {
  for (const auto& header : request.headers) {
    if (!isValidHeaderName(header.name) || hasLineBreakOrNul(header.value)) {
      throw URLError(url_error::kBadURL, "The request has an invalid header field.");
    }
  }
  if (hasLineBreakOrNul(request.method) || request.method.empty() || hasLineBreakOrNul(request.url)) {
    throw URLError(url_error::kBadURL, "The URL is malformed.");
  }
  if (request.bodyLength && !request.bodyReader) throw std::invalid_argument("bodyLength without bodyReader");

  Impl::Lease lease(*impl_);
  CURL* curl = lease.get();

  // The stricter of the request's and the session's limits on waiting for further data; the
  // resource limit covers every hop of the request together.
  const double idleSeconds = std::min(request.timeoutInterval, impl_->configuration.timeoutIntervalForRequest);
  const long idleMs = millisecondsFor(idleSeconds);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(millisecondsFor(impl_->configuration.timeoutIntervalForResource));

  Hop hop{request.url, request.method, true};
  const std::optional<Origin> origin = originOf(request.url);
  FirstHandshake::Gate* const gate =
      origin && origin->scheme == "https" ? FirstHandshake::instance().gateFor(origin->text()) : nullptr;
  for (int redirects = 0;; ++redirects) {
    if (redirects > 0) curl_easy_reset(curl);
    Transfer transfer;
    transfer.request = &request;
    transfer.idleLimit = std::chrono::milliseconds(idleMs);
    transfer.maximumBody = impl_->configuration.maximumReplyBytes;
    const long remainingMs = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));

    SList headers;
    for (const auto& header : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      headers.append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // 100-continue costs a round trip (or a one-second stall) on every upload.
    headers.append("Expect:");

    curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed below, once their target has been checked.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    useProxyOnlyAsTunnel(curl, origin);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(idleMs, remainingMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remainingMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    setMethodAndBody(curl, request, hop, transfer);

    const bool opening =
        gate && FirstHandshake::instance().enter(
                    gate, std::min(FirstHandshake::kLongestWait, std::chrono::milliseconds(std::min(idleMs, remainingMs))));
    verifyAgainstSharedTrust(curl, opening ? gate : nullptr);
    CURLcode result = CURLE_FAILED_INIT;
    const common::ScopeGuard letOthersIn([&] {
      if (opening) FirstHandshake::instance().opened(gate, result == CURLE_OK);
    });
    transfer.touch();
    result = curl_easy_perform(curl);

    if (transfer.readerError) std::rethrow_exception(transfer.readerError);
    if (result != CURLE_OK) {
      if (transfer.stalled) throw URLError(url_error::kTimedOut, kTimedOutText);
      if (transfer.tooLarge) {
        throw URLError(url_error::kDataLengthExceedsMaximum, "The server's reply is larger than this client accepts.");
      }
      if (transfer.bodyExhausted) {
        throw URLError(url_error::kRequestBodyStreamExhausted, "The request body ended before its announced length.");
      }
      long osErrno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
      URLError error = errorFor(result, osErrno);
      // libcurl refuses a reply without a status line as an unsupported protocol; for us it is a
      // bad reply from a server we did reach.
      if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        char* ip = nullptr;
        curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip);
        if (ip && *ip) throw URLError(url_error::kBadServerResponse, kBadResponseText);
      }
      throw error;
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!transfer.sawStatusLine || status <= 0) throw URLError(url_error::kBadServerResponse, kBadResponseText);

    char* location = nullptr;
    if (isRedirect(status)) curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {
      transfer.response.url = hop.url;
      transfer.response.isHTTP = true;
      transfer.response.statusCode = status;
      return {std::move(transfer.body), std::move(transfer.response)};
    }
    if (redirects == kMaxRedirects) throw URLError(url_error::kHTTPTooManyRedirects, "There were too many redirects.");
    const std::optional<Origin> target = originOf(location);
    if (!origin || !target || !(*target == *origin)) {
      throw URLError(url_error::kRedirectToOtherOrigin, "The server redirected the request to another address" +
                                                            (target ? " (" + target->text() + ")" : std::string()) +
                                                            ", which is not followed.");
    }
    hop = nextHop(request, hop, status, location);
  }
}

}  // namespace platform
