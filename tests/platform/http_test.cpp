/*
 * Exercises platform::URLSession against local httplib servers, raw socket servers and a recording
 * proxy. It checks that perform returns the body and response for any status and sends headers and
 * bodies as given, whether whole or streamed through bodyReader. It also checks that a session
 * reuses its connections, follows redirects only within the origin, and maps each kind of failure
 * to a url_error code. Server handlers run on server threads, so tests that record what arrived
 * guard it with a mutex and read it only after perform returns. ScopedEnvironment and PieceBody
 * supply per-test proxy variables and streamed bodies that can start over.
 */
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/url.h"
#include "sandbox/tls.h"
#include "support/loopback_http.h"
#include "support/recording_proxy.h"
#include "support/url_failure.h"

namespace {

using platform::URLError;
using platform::URLRequest;
using platform::URLSession;
using testing::HasSubstr;
using testing::Not;
using testing_http::failureCode;
using testing_http::LocalServer;
using testing_http::RawServer;
using testing_http::RecordingProxy;
namespace url_error = platform::url_error;

// Builds a request with only the URL set; every other field keeps its default, so tests that POST
// set method afterwards.
URLRequest get(std::string url) {
  URLRequest request;
  request.url = std::move(url);
  return request;
}

// Compares names with strcasecmp, so any casing matches, and returns the first match; a missing
// header and an empty one both give an empty string.
std::string headerValue(const platform::URLResponse& response, const std::string& name) {
  for (const auto& header : response.headers) {
    if (strcasecmp(header.name.c_str(), name.c_str()) == 0) return header.value;
  }
  return {};
}

// Looks the name up with the Headers map's own comparison and gives an empty string when absent;
// tests that care about duplicates use count instead.
std::string sentHeader(const httplib::Headers& headers, const std::string& name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Statuses such as 404 and 500 come back as ordinary responses with their bodies, not as URLError.
TEST(URLSession, ReturnsStatusBodyAndHeadersOfAnyStatus) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  URLSession session;

  auto [body, response] = session.perform(get(server.url("/json")));
  EXPECT_EQ(body, R"({"ok":true})");
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_TRUE(response.isHTTP);
  // The lowercase name here is found only because headerValue ignores case.
  EXPECT_EQ(headerValue(response, "content-type"), "application/json");
  EXPECT_EQ(response.url, server.url("/json"));

  auto [emptyBody, emptyResponse] = session.perform(get(server.url("/empty")));
  EXPECT_EQ(emptyBody, "");
  EXPECT_EQ(emptyResponse.statusCode, 200);

  auto [missingBody, missingResponse] = session.perform(get(server.url("/missing")));
  EXPECT_EQ(missingResponse.statusCode, 404);
  EXPECT_EQ(missingBody, "nope");
  // A 500 with no body still returns normally, and its status code is read directly from the pair.
  EXPECT_EQ(session.perform(get(server.url("/broken"))).second.statusCode, 500);
}

TEST(URLSession, SendsTheRequestsHeadersAndNoExpectContinue) {
  std::mutex mutex;
  httplib::Headers seen;
  std::string seenBody;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen = req.headers;
      seenBody = req.body;
      res.status = 201;
    });
  });
  URLRequest request = get(server.url("/echo"));
  request.method = "POST";
  // A 200000-byte body, checked byte for byte and against a Content-Length of 200000 below.
  request.body = std::string(200000, 'x');
  request.setValue("application/octet-stream", "Content-Type");
  request.setValue("Bearer abc", "Authorization");
  request.setValue("application/json", "Accept");
  request.setValue("application/json", "accept");  // replaces, never duplicates
  URLSession session;

  EXPECT_EQ(session.perform(request).second.statusCode, 201);
  // Taken only after perform returns, when the handler has finished writing seen and seenBody.
  std::lock_guard lock(mutex);
  // Compared with == rather than EXPECT_EQ so a failure prints only the size, not 200000
  // characters.
  EXPECT_TRUE(seenBody == request.body) << seenBody.size();
  EXPECT_EQ(seen.count("Authorization"), 1u);
  EXPECT_EQ(sentHeader(seen, "Authorization"), std::string("Bearer abc"));
  // One Accept shows that setting "accept" replaced the earlier "Accept" despite the different
  // case.
  EXPECT_EQ(seen.count("Accept"), 1u);
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(sentHeader(seen, "Content-Length"), std::string("200000"));
}

TEST(URLSession, StreamsABodyGivenInPiecesWithItsLength) {
  std::mutex mutex;
  httplib::Headers seen;
  std::string seenBody;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen = req.headers;
      seenBody = req.body;
      res.set_content("stored", "text/plain");
    });
  });
  std::string source;
  // 300000 bytes cycling through a to z, so a piece sent twice, dropped or out of place changes
  // the content.
  for (int i = 0; i < 300000; ++i) source += static_cast<char>('a' + i % 26);
  std::size_t offset = 0;
  URLRequest request = get(server.url("/upload"));
  request.method = "POST";
  request.bodyLength = source.size();
  request.setValue("application/octet-stream", "Content-Type");
  request.bodyReader = [&](char* buffer, std::size_t capacity) {
    // Hands out at most 777 bytes per call, fewer than the capacity offered, so the session must
    // loop: 386 pieces of 777 make 299922, a last piece of 78 reaches 300000, and later calls
    // return 0.
    const std::size_t n = std::min<std::size_t>({capacity, 777, source.size() - offset});
    std::memcpy(buffer, source.data() + offset, n);
    offset += n;
    return n;
  };
  URLSession session;

  EXPECT_EQ(session.perform(request).first, "stored");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(seenBody == source) << seenBody.size();
  EXPECT_EQ(sentHeader(seen, "Content-Length"), std::to_string(source.size()));
  // With bodyLength known, the body goes out with Content-Length and not chunked.
  EXPECT_EQ(seen.count("Transfer-Encoding"), 0u);
  EXPECT_EQ(seen.count("Expect"), 0u);
}

TEST(URLSession, BodyReaderFailuresAbortTheRequest) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/upload", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  });
  URLSession session;
  URLRequest request = get(server.url("/upload"));
  request.method = "POST";
  // Announces 1000 bytes; both readers below fall short of that in different ways.
  request.bodyLength = 1000;

  // The reader's own error reaches the caller unchanged.
  request.bodyReader = [](char*, std::size_t) -> std::size_t { throw std::runtime_error("disk gone"); };
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the same
  // std::runtime_error type.
  EXPECT_THROW(
      {
        try {
          session.perform(request);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "disk gone");
          throw;
        }
      },
      std::runtime_error);

  // A body shorter than announced is never sent as if it were whole.
  int given = 0;
  // Gives one byte on the first call and 0 after, so only 1 of the 1000 announced bytes ever
  // exists.
  request.bodyReader = [&](char* buffer, std::size_t) -> std::size_t {
    if (given++ > 0) return 0;
    buffer[0] = 'x';
    return 1;
  };
  EXPECT_EQ(failureCode(session, request), url_error::kRequestBodyStreamExhausted);
}

TEST(URLSession, ReusesTheConnectionForTheNextRequestToTheSameHost) {
  std::mutex mutex;
  std::vector<int> remotePorts;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      // remote_port is the client's local port, so equal ports mean the same TCP connection was
      // used again.
      remotePorts.push_back(req.remote_port);
      res.set_content("pong", "text/plain");
    });
  });
  URLSession session;
  // Three requests on one session, then one on a fresh session, give the four recorded ports.
  for (int i = 0; i < 3; ++i) session.perform(get(server.url("/ping")));
  URLSession other;
  other.perform(get(server.url("/ping")));

  std::lock_guard lock(mutex);
  ASSERT_EQ(remotePorts.size(), 4u);
  EXPECT_EQ(remotePorts[0], remotePorts[1]);
  EXPECT_EQ(remotePorts[1], remotePorts[2]);
  EXPECT_NE(remotePorts[3], remotePorts[0]) << "sessions do not share connections";
}

TEST(URLSession, TwoThreadsAtOnceEachGetTheirOwnReply) {
  // Each handler waits until both requests are inside the server, so they really overlap.
  std::mutex mutex;
  std::condition_variable bothArrived;
  int arrived = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++arrived;
      bothArrived.notify_all();
      // The 20-second bound keeps a client that sends the two requests one after the other from
      // hanging the test; it only delays it.
      bothArrived.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
      // Echoes the n parameter so each thread can tell its own reply from the other's.
      res.set_content("reply-" + req.get_param_value("n"), "text/plain");
    });
  });
  URLSession session;
  std::string first, second;
  // Both threads share one session, so the session must keep two exchanges apart at once.
  std::thread a([&] { first = session.perform(get(server.url("/who?n=1"))).first; });
  std::thread b([&] { second = session.perform(get(server.url("/who?n=2"))).first; });
  a.join();
  b.join();
  EXPECT_EQ(first, "reply-1");
  EXPECT_EQ(second, "reply-2");
  std::lock_guard lock(mutex);
  EXPECT_EQ(arrived, 2);
}

TEST(URLSession, PeersThatFailGiveURLLoadingCodes) {
  // The handler never writes to the client socket, so no reply bytes are sent.
  RawServer acceptAndClose([](int) {});
  RawServer stopMidBody([](int client) {
    RawServer::readRequestHead(client);
    // Announces 100 body bytes but sends only 10.
    RawServer::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  RawServer stopMidChunk([](int client) {
    RawServer::readRequestHead(client);
    // The chunk size 40 is hex for 64 bytes, but only 5 follow.
    RawServer::sendAll(client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nshort");
  });
  RawServer noStatusLine([](int client) {
    RawServer::readRequestHead(client);
    // Sends a JSON line where a status line belongs.
    RawServer::sendAll(client, "{\"portfolios\":[]}\n");
  });
  URLSession session;

  struct Case {
    const char* name;
    std::string url;
    int code;
  };
  const Case cases[] = {
      {"accepts and closes", acceptAndClose.url("/"), url_error::kNetworkConnectionLost},
      {"stops mid-body", stopMidBody.url("/"), url_error::kNetworkConnectionLost},
      {"stops mid-chunk", stopMidChunk.url("/"), url_error::kNetworkConnectionLost},
      {"no status line", noStatusLine.url("/"), url_error::kBadServerResponse},
      {"refused port", "http://127.0.0.1:" + std::to_string(testing_http::refusedPort()) + "/",
       url_error::kCannotConnectToHost},
      {"unresolvable host", "http://nonexistent.invalid/", url_error::kCannotFindHost},
      {"not a URL", "http://[::1/", url_error::kBadURL},
      {"file scheme", "file:///etc/passwd", url_error::kUnsupportedURL},
      {"ftp scheme", "ftp://127.0.0.1/", url_error::kUnsupportedURL},
  };
  // Each case carries a bearer token so the error description can be checked for leaking it.
  for (const auto& c : cases) {
    URLRequest request = get(c.url);
    request.setValue("Bearer secret-token-123", "Authorization");
    try {
      session.perform(request);
      ADD_FAILURE() << c.name << ": succeeded";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
      EXPECT_THAT(error.description(), Not(HasSubstr("secret-token-123"))) << c.name;
      EXPECT_FALSE(error.description().empty()) << c.name;
    }
  }
}

TEST(URLSession, RedirectsFollowOnlyHttpAndHttps) {
  LocalServer server([](httplib::Server& s) {
    // set_redirect puts the file URL in Location with a redirect status.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    s.Get("/to-final", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Final", "yes");
      res.set_content("here", "text/plain");
    });
  });
  URLSession session;
  auto [body, response] = session.perform(get(server.url("/to-final")));
  EXPECT_EQ(body, "here");
  EXPECT_EQ(response.url, server.url("/final"));
  EXPECT_EQ(headerValue(response, "X-Final"), "yes");
  // An empty Location shows the redirect reply's headers were not merged into the final response.
  EXPECT_EQ(headerValue(response, "Location"), "") << "only the final reply's headers";

  // Any URLError passes here; only a successful follow is a failure.
  try {
    auto [fileBody, fileResponse] = session.perform(get(server.url("/to-file")));
    ADD_FAILURE() << "followed a redirect to file://";
  } catch (const URLError&) {
  }
}

TEST(URLSession, RefusesHeadersThatWouldSplitTheRequest) {
  int requests = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 200;
    });
  });
  URLSession session;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer x\r\nX-Injected: 1"}, {"Bad\nName", "v"}, {"Colon:", "v"}, {"", "v"}}) {
    URLRequest request = get(server.url("/"));
    // Pushed straight onto headers, so nothing but perform's own validation sees them.
    request.headers.push_back({name, value});
    EXPECT_EQ(failureCode(session, request), url_error::kBadURL) << name;
  }
  // Zero requests shows every bad header was rejected before anything reached the server.
  EXPECT_EQ(requests, 0);
}

TEST(URLSession, TimesOutWhenThePeerStallsLongerThanTheRequestAllows) {
  RawServer stallBeforeReply([](int client) {
    RawServer::readRequestHead(client);
    // Keeps the connection open without replying until the client gives up.
    RawServer::waitForPeerToClose(client);
  });
  RawServer stallMidBody([](int client) {
    RawServer::readRequestHead(client);
    // Sends 7 of 100 announced bytes, then stalls.
    RawServer::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    RawServer::waitForPeerToClose(client);
  });
  URLSession session;
  for (const auto& url : {stallBeforeReply.url("/"), stallMidBody.url("/")}) {
    URLRequest request = get(url);
    // A 0.2-second bound, so each stall ends quickly with kTimedOut.
    request.timeoutInterval = 0.2;
    EXPECT_EQ(failureCode(session, request), url_error::kTimedOut) << url;
  }
}

TEST(URLSession, ResourceTimeOutBoundsATransferThatKeepsTrickling) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // One byte every 50 ms keeps data flowing, so no single wait between bytes runs long; only
        // the 0.5-second whole-transfer bound can stop it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the peer's pace, not the test's wait
        return sink.write("x", 1);
      });
    });
  });
  platform::SessionConfiguration configuration;
  configuration.timeoutIntervalForResource = 0.5;
  URLSession session(configuration);
  EXPECT_EQ(failureCode(session, get(server.url("/trickle"))), url_error::kTimedOut);
}

TEST(URLSession, RefusesAServerCertificateTheSystemDoesNotTrust) {
  // The process id in the name keeps concurrent runs from sharing or removing each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("http_test_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const sandbox::TlsFiles files{dir / "cert.pem", dir / "key.pem", std::nullopt};
  sandbox::issueCertificate(dir / "ca.pem", dir / "ca-key.pem", {"127.0.0.1"}, files);
  httplib::SSLServer tls(files.certificate.c_str(), files.key.c_str());
  tls.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  // bind_to_any_port returns the chosen port; the listening thread runs until stop, after which it
  // can be joined.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });

  URLSession session;
  EXPECT_EQ(failureCode(session, get("https://127.0.0.1:" + std::to_string(port) + "/")),
            url_error::kServerCertificateUntrusted);

  tls.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // A null value means unset; each name's prior value, or nullopt if it was unset, is saved before
  // it changes.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  // Walks saved_ in the order saved, setting back old values and unsetting names that had none.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Copying is deleted so the restore in the destructor runs once per constructor.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Each entry pairs a variable name with its value before this object changed it, nullopt meaning
  // it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(URLSession, AProxyFromTheEnvironmentNeverSeesLoopbackOrPlainHttpRequests) {
  // Written on the server's thread, read on this one.
  std::mutex mutex;
  std::string authorization;
  // Copies the recorded header under the lock, since the server thread writes it.
  const auto sentAuthorization = [&] {
    std::lock_guard lock(mutex);
    return authorization;
  };
  LocalServer server([&](httplib::Server& s) {
    s.Post("/api/oauth/token", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      authorization = sentHeader(req.headers, "Authorization");
      res.set_content(req.body, "text/plain");
    });
  });
  RecordingProxy proxy;
  const std::string proxyURL = proxy.url();
  // The build's own no_proxy list must not be what keeps the proxy out.
  ScopedEnvironment environment{{"http_proxy", proxyURL.c_str()},
                                {"HTTP_PROXY", proxyURL.c_str()},
                                {"https_proxy", proxyURL.c_str()},
                                {"HTTPS_PROXY", proxyURL.c_str()},
                                {"ALL_PROXY", proxyURL.c_str()},
                                {"all_proxy", proxyURL.c_str()},
                                {"no_proxy", nullptr},
                                {"NO_PROXY", nullptr}};
  const std::string port = std::to_string(server.port());
  URLSession session;
  // Loopback by address and by name, and plain http to an address that is not loopback by our rule.
  for (const std::string& base :
       std::vector<std::string>{"http://127.0.0.1:" + port, "http://localhost:" + port, "http://0.0.0.0:" + port}) {
    URLRequest request = get(base + "/api/oauth/token");
    request.method = "POST";
    request.body = "refresh_token=plmk_rt_secret";
    request.headers = {{"Authorization", "Bearer plmk_at_secret"}};
    {
      std::lock_guard lock(mutex);
      authorization.clear();
    }
    auto [body, response] = session.perform(request);
    EXPECT_EQ(response.statusCode, 200) << base;
    EXPECT_EQ(body, "refresh_token=plmk_rt_secret") << base;
    // The header arriving at the server directly shows the request went straight there with its
    // token.
    EXPECT_EQ(sentAuthorization(), "Bearer plmk_at_secret") << base;
  }
  // https to this machine goes straight there too (nothing listens, so it fails to connect).
  EXPECT_EQ(failureCode(session, get("https://localhost:" + std::to_string(testing_http::refusedPort()) + "/")),
            url_error::kCannotConnectToHost);
  // No head at all reached the proxy for any of the requests above.
  EXPECT_THAT(proxy.heads(), testing::IsEmpty());
}

TEST(URLSession, HttpsGoesThroughAProxyOnlyAsATunnel) {
  RecordingProxy proxy;
  const std::string proxyURL = proxy.url();
  for (const char* variable : {"HTTPS_PROXY", "ALL_PROXY"}) {
    // Every proxy variable is unset first, and the variable under test comes last in the list so
    // its value wins over the earlier unset.
    ScopedEnvironment environment{{"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},    {"https_proxy", nullptr},
                                  {"ALL_PROXY", nullptr},  {"all_proxy", nullptr},      {"no_proxy", nullptr},
                                  {"NO_PROXY", nullptr},   {variable, proxyURL.c_str()}};
    URLSession session;
    // The .invalid host never resolves, so the request fails either way; what matters is what the
    // proxy saw.
    URLRequest request = get("https://plinthmark.invalid/api/v1/portfolios?secret=q");
    request.headers = {{"Authorization", "Bearer plmk_at_secret"}};
    // Only a nonzero code is required; which failure depends on the proxy.
    EXPECT_NE(failureCode(session, request), 0) << variable;
  }
  const auto heads = proxy.heads();
  // Two heads, one per proxy variable tried.
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    // Only host and port 443 are sent in the CONNECT line; the path, query and Authorization stay
    // inside the tunnel.
    EXPECT_THAT(head, testing::StartsWith("CONNECT plinthmark.invalid:443 HTTP/1.1\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("secret")));
    EXPECT_THAT(head, Not(HasSubstr("/api")));
  }
}

// A body given in pieces, from a string, that can start over.
struct PieceBody {
  std::string bytes;
  std::size_t offset = 0;
  // The reader and rewind capture this, so the PieceBody must outlive every perform that uses the
  // request.
  void attach(URLRequest& request, bool rewindable) {
    request.bodyLength = bytes.size();
    request.bodyReader = [this](char* buffer, std::size_t capacity) {
      // Unlike the earlier reader, fills the whole capacity offered, up to the bytes left.
      const std::size_t n = std::min(capacity, bytes.size() - offset);
      std::memcpy(buffer, bytes.data() + offset, n);
      offset += n;
      return n;
    };
    // Without rewindable no bodyRewind is set, so the body can be read only once.
    if (rewindable) request.bodyRewind = [this] { offset = 0; };
  }
};

TEST(URLSession, RedirectsWithinTheOriginAreFollowedWithTheirBody) {
  // Written on the server's thread, read on this one.
  std::mutex mutex;
  std::vector<std::string> received;
  const auto arrived = [&] {
    std::lock_guard lock(mutex);
    return received;
  };
  LocalServer server([&](httplib::Server& s) {
    // Each status path answers with that status and a Location of /final.
    for (const int status : {301, 302, 303, 307, 308}) {
      s.Post("/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", "/final");
      });
    }
    // Logs method and body, so a GET with no body records as "GET ".
    const auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      received.push_back(req.method + " " + req.body);
      res.set_content("done", "text/plain");
    };
    s.Post("/final", record);
    s.Get("/final", record);
  });
  URLSession session;
  struct Case {
    int status;
    const char* arrives;
  } cases[] = {{301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST the-body"}, {308, "POST the-body"}};
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      {
        std::lock_guard lock(mutex);
        received.clear();
      }
      // A fresh PieceBody each pass, starting at offset 0.
      PieceBody pieces{"the-body"};
      URLRequest request = get(server.url("/" + std::to_string(c.status)));
      request.method = "POST";
      if (streamed) {
        pieces.attach(request, true);
      } else {
        request.body = "the-body";
      }
      auto [body, response] = session.perform(request);
      EXPECT_EQ(body, "done") << c.status;
      EXPECT_EQ(response.url, server.url("/final")) << c.status;
      EXPECT_THAT(arrived(), testing::ElementsAre(c.arrives)) << c.status << (streamed ? " streamed" : "");
    }
  }

  // A body that cannot start over cannot be sent again.
  PieceBody pieces{"the-body"};
  URLRequest request = get(server.url("/307"));
  request.method = "POST";
  pieces.attach(request, false);
  // The first send uses up the reader, and with no rewind the 307 cannot resend the body.
  EXPECT_EQ(failureCode(session, request), url_error::kRequestBodyStreamExhausted);
}

TEST(URLSession, RedirectsToAnotherSchemeHostOrPortAreRefused) {
  int elsewhere = 0;
  LocalServer other([&](httplib::Server& s) {
    // Counts every request reaching the other server, whatever its path.
    s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere;
      res.status = 200;
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  const std::string otherPort = std::to_string(other.port());
  LocalServer server([&](httplib::Server& s) {
    // Redirects with 307 to whatever the to parameter names.
    s.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", req.get_param_value("to"));
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  const std::string here = std::to_string(server.port());
  URLSession session;
  for (const std::string& target : std::vector<std::string>{
           "http://127.0.0.1:" + otherPort + "/steal", "http://localhost:" + here + "/x",
           "https://127.0.0.1:" + here + "/x", "//127.0.0.1:" + otherPort + "/x", "file:///etc/passwd"}) {
    for (const char* method : {"GET", "POST"}) {
      // The target is percent-encoded so it travels as one query value.
      URLRequest request = get(server.url("/?to=" + platform::percentEncode(target, "")));
      request.method = method;
      if (request.method == "POST") request.body = "refresh_token=plmk_rt_secret";
      request.headers = {{"Authorization", "Bearer plmk_at_secret"}};
      try {
        session.perform(request);
        ADD_FAILURE() << method << " followed " << target;
      } catch (const URLError& error) {
        EXPECT_EQ(error.code(), url_error::kRedirectToOtherOrigin) << method << " " << target;
      }
    }
  }
  // Zero shows no refused redirect reached the other server, even before the error was raised.
  EXPECT_EQ(elsewhere, 0);
}

TEST(URLSession, ARedirectLoopEnds) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  });
  URLSession session;
  // The loop redirects to itself forever, so only the session's redirect limit ends it.
  EXPECT_EQ(failureCode(session, get(server.url("/loop"))), url_error::kHTTPTooManyRedirects);
}

TEST(URLSession, AReplyLongerThanTheBoundFails) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // 64 KiB chunks without end, so only the size bound can stop the transfer.
        static const std::string chunk(64 * 1024, 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
  });
  // The default bound is 16 MiB.
  EXPECT_EQ(platform::SessionConfiguration::defaultConfiguration().maximumReplyBytes, 16u * 1024 * 1024);
  platform::SessionConfiguration configuration;
  configuration.maximumReplyBytes = 100 * 1024;
  URLSession session(configuration);
  // Exactly 102400 bytes, the bound of 100 times 1024, is accepted; one more byte fails, so the
  // bound is inclusive.
  EXPECT_EQ(session.perform(get(server.url("/sized?n=102400"))).first.size(), 102400u);
  EXPECT_EQ(failureCode(session, get(server.url("/sized?n=102401"))), url_error::kDataLengthExceedsMaximum);
  EXPECT_EQ(failureCode(session, get(server.url("/endless"))), url_error::kDataLengthExceedsMaximum);
}

// shared returns the same address on every call.
TEST(URLSession, SharedIsOneObject) { EXPECT_EQ(&URLSession::shared(), &URLSession::shared()); }

}  // namespace
