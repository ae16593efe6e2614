/*
 * Tests the request layer. syncData sends a URLRequest through a URLSession and returns the body
 * and response. decodeReply turns that pair into a value or a PlinthmarkAPIError, apiRequest
 * builds authorized requests against the stored base, and uploadSession is a single shared
 * session. LocalServer serves fixed cpp-httplib routes, while RawServer works on raw sockets to
 * produce broken replies. apiErrorOf flattens whatever a call throws into a string that can be
 * compared. The tests pin down one split: syncData throws for a 401 and for transport failures,
 * while other error statuses come back as ordinary replies for decodeReply to word.
 */
#include "service/core/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/json.h"
#include "service/core/contract.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"
#include "support/loopback_http.h"
#include "support/temp_preferences.h"

namespace {

using platform::URLRequest;
using platform::URLSession;
using PlinthmarkAPI::decodeReply;
using PlinthmarkAPI::syncData;
using testing_http::LocalServer;
using testing_http::RawServer;

// A request with only its URL set; every other field keeps its default.
URLRequest get(std::string url) {
  URLRequest request;
  request.url = std::move(url);
  return request;
}

// The message of the PlinthmarkAPIError that `call` throws, or a note saying what happened instead.
template <typename Call>
std::string apiErrorOf(Call call) {
  // PlinthmarkAPIError is caught first. Any other std::exception gets the "other error: " prefix
  // so the wrong kind of failure shows up in the comparison. Exceptions not derived from
  // std::exception are not caught.
  try {
    call();
  } catch (const PlinthmarkAPIError& error) {
    return error.message;
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "no error";
}

// The decoder handed to decodeReply; it reads the reply's "title" field.
std::string titleOf(const nlohmann::json& json) { return platform::json::requiredString(json, "title"); }

class SyncData : public ::testing::Test {
 protected:
  // One server per test, with routes for a good JSON reply, an empty 200, a 401 with and without a
  // body, a bare 404, and a 500 carrying error and code.
  LocalServer server_{[](httplib::Server& s) {
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"title":"Birds"})", "application/json");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/unauthorized", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error":"invalid_token","error_description":"Token expired."})", "application/json");
    });
    s.Get("/unauthorized-bare", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/down", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"Down for maintenance","code":"maintenance"})", "application/json");
    });
  }};
  URLSession session_;
};

TEST_F(SyncData, SuccessfulRepliesDecodeThroughTheReplyRule) {
  auto [body, response] = syncData(session_, get(server_.url("/json")));
  EXPECT_EQ(PlinthmarkAPI::statusOf(response), 200);
  EXPECT_EQ(decodeReply(body, response, titleOf), "Birds");
}

// A 200 with no body is not a transport error. Decoding the empty text then fails with ParseError,
// not with a PlinthmarkAPIError.
TEST_F(SyncData, AnEmptyBodyIsPassedOnAndTheDecoderFailsOnIt) {
  auto [body, response] = syncData(session_, get(server_.url("/empty")));
  EXPECT_EQ(body, "");
  EXPECT_THROW(decodeReply(body, response, titleOf), platform::json::ParseError);
}

// A 401 is thrown by syncData itself as HTTPStatusError. Its what() must not include the body's
// error_description, so the server's text never reaches the exception text.
TEST_F(SyncData, A401IsAStatusErrorWithOrWithoutABody) {
  for (const char* path : {"/unauthorized", "/unauthorized-bare"}) {
    try {
      syncData(session_, get(server_.url(path)));
      ADD_FAILURE() << path << ": no error";
    } catch (const HTTPStatusError& error) {
      EXPECT_EQ(error.statusCode, 401) << path;
      EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("Token expired"))) << path;
    }
  }
}

TEST_F(SyncData, OtherErrorStatusesAreTransportSuccessesThatTheReplyRuleWords) {
  auto [missingBody, missing] = syncData(session_, get(server_.url("/missing")));
  EXPECT_EQ(missing.statusCode, 404);
  // A bare 404 is worded from its status alone, while the 500 gets its error and code, following
  // apiErrorMessage.
  EXPECT_EQ(apiErrorOf([&] { decodeReply(missingBody, missing, titleOf); }), "HTTP 404");

  auto [downBody, down] = syncData(session_, get(server_.url("/down")));
  EXPECT_EQ(down.statusCode, 500);
  EXPECT_EQ(apiErrorOf([&] { decodeReply(downBody, down, titleOf); }), "Down for maintenance [maintenance]");
}

// With isHTTP false, statusOf gives 0 even though statusCode says 200. So decodeReply treats the
// reply as failed and words it "HTTP 0" instead of decoding the title.
TEST(ReplyRule, AResponseThatIsNotHTTPCountsAsStatusZero) {
  platform::URLResponse response;
  response.isHTTP = false;
  response.statusCode = 200;
  EXPECT_EQ(PlinthmarkAPI::statusOf(response), 0);
  EXPECT_EQ(apiErrorOf([&] { decodeReply(R"({"title":"x"})", response, titleOf); }), "HTTP 0");
}

TEST(SyncDataFailures, FailuresOfTheHTTPStackBecomeTheNetworkMessages) {
  // Each RawServer callback gets an accepted client socket. One does nothing with it, and one
  // sends a head promising 50 bytes followed by fewer. One reads the request and waits for the
  // client to give up, and one answers with a line that is not HTTP.
  RawServer acceptAndClose([](int) {});
  RawServer stopMidBody([](int client) {
    RawServer::readRequestHead(client);
    RawServer::sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"title\":");
  });
  RawServer stall([](int client) {
    RawServer::readRequestHead(client);
    RawServer::waitForPeerToClose(client);
  });
  RawServer noStatusLine([](int client) {
    RawServer::readRequestHead(client);
    RawServer::sendAll(client, "hello\n");
  });
  const std::string offline(PlinthmarkAPI::kOfflineMessage);
  struct Case {
    const char* name;
    std::string url;
    std::string message;
  };
  // The expected mapping: a dropped connection, a refused port and an unresolvable host give the
  // offline message. The stall gives the timeout message once the short timeout passes, and a
  // reply without a status line gives no response. The host name uses the reserved .invalid
  // domain, which does not resolve.
  const Case cases[] = {
      {"accepts and closes", acceptAndClose.url("/"), offline},
      {"stops mid-body", stopMidBody.url("/"), offline},
      {"stalls", stall.url("/"), std::string(PlinthmarkAPI::kTimeoutMessage)},
      {"no status line", noStatusLine.url("/"), std::string(PlinthmarkAPI::kNoResponseMessage)},
      {"refused", "http://127.0.0.1:" + std::to_string(testing_http::refusedPort()) + "/", offline},
      {"unresolvable", "http://nonexistent.invalid/", offline},
  };
  URLSession session;
  for (const auto& c : cases) {
    URLRequest request = get(c.url);
    // The short timeout keeps the stalling case to a fraction of a second.
    request.timeoutInterval = 0.2;
    // Each expected message is a fixed constant, so a matching result also shows the token is not
    // echoed into the message.
    request.setValue("Bearer secret-token-123", "Authorization");
    EXPECT_EQ(apiErrorOf([&] { syncData(session, request); }), c.message) << c.name;
  }
}

// Announcing a body length makes the POST read the body. The reader then throws, and its
// runtime_error must come out unchanged rather than be turned into a network message.
TEST(SyncDataFailures, ABodyReadersOwnErrorPassesUnchanged) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/upload", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  });
  URLRequest request = get(server.url("/upload"));
  request.method = "POST";
  request.bodyLength = 10;
  request.bodyReader = [](char*, std::size_t) -> std::size_t { throw std::runtime_error("The file vanished."); };
  URLSession session;
  EXPECT_EQ(apiErrorOf([&] { syncData(session, request); }), "other error: The file vanished.");
}

// The handler holds each request until both have arrived, or 20 seconds have passed. That keeps
// the two syncData calls on one session in flight at once, and each thread must still get the
// reply for its own n parameter.
TEST(SyncDataConcurrency, TwoThreadsAtOnceEachGetTheirOwnReply) {
  std::mutex mutex;
  std::condition_variable bothArrived;
  int arrived = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++arrived;
      bothArrived.notify_all();
      bothArrived.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
      res.set_content(R"({"title":")" + req.get_param_value("n") + R"("})", "application/json");
    });
  });
  URLSession session;
  std::string first, second;
  std::thread a([&] {
    auto [body, response] = syncData(session, get(server.url("/who?n=one")));
    first = decodeReply(body, response, titleOf);
  });
  std::thread b([&] {
    auto [body, response] = syncData(session, get(server.url("/who?n=two")));
    second = decodeReply(body, response, titleOf);
  });
  a.join();
  b.join();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
}

// Two threads racing on first use must get the same object, which must differ from
// URLSession::shared(). Both the request and the resource timeout must be 300 seconds.
TEST(UploadSession, IsOneObjectWithFiveMinuteLimits) {
  platform::URLSession* seen[2] = {};
  std::thread a([&] { seen[0] = &PlinthmarkAPI::uploadSession(); });
  std::thread b([&] { seen[1] = &PlinthmarkAPI::uploadSession(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &PlinthmarkAPI::uploadSession());
  EXPECT_NE(seen[0], &URLSession::shared());
  EXPECT_EQ(seen[0]->configuration().timeoutIntervalForRequest, 300);
  EXPECT_EQ(seen[0]->configuration().timeoutIntervalForResource, 300);
}

class APIRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing_prefs::usePrivatePreferences(); }
  // Removing the stored base after each test brings back the default origin for the next one.
  void TearDown() override { PlinthmarkPrefs::suite().removeObject(PlinthmarkPrefs::kBaseURL); }
};

TEST_F(APIRequest, CarriesTheSharedSettingsOnTheDefaultBase) {
  // No base is stored, so the URL uses the default origin. The test expects a 60 second timeout,
  // cache policy 0, and exactly two headers, Authorization then Accept, in that order.
  const URLRequest request = PlinthmarkAPI::apiRequest("GET", PlinthmarkContract::kPortfoliosPath, "tok-1");
  EXPECT_EQ(request.url, "https://plinthmark.com/api/v1/portfolios");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.timeoutInterval, 60);
  EXPECT_EQ(request.cachePolicy, 0);
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "Authorization");
  EXPECT_EQ(request.headers[0].value, "Bearer tok-1");
  EXPECT_EQ(request.headers[1].name, "Accept");
  EXPECT_EQ(request.headers[1].value, "application/json");
}

TEST_F(APIRequest, ReachesTheStoredBaseWithOnlyTheStacksOtherHeaders) {
  std::mutex mutex;
  httplib::Headers seen;
  std::string seenPath;
  LocalServer server([&](httplib::Server& s) {
    // The route matches any path and records the headers and path of the last request.
    // cpp-httplib's REMOTE_ and LOCAL_ entries are filtered out below, leaving only what the
    // client sent.
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen = req.headers;
      seenPath = req.path;
      res.set_content(R"({"title":"ok"})", "application/json");
    });
  });
  // The stored base ends in a slash, yet the recorded path must have a single leading slash.
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  URLSession session;
  auto [body, response] = syncData(session, PlinthmarkAPI::apiRequest("GET", "/api/v1/portfolios", "tok-2"));
  EXPECT_EQ(decodeReply(body, response, titleOf), "ok");

  // Locked again because the handler wrote seen and seenPath on the server thread.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seenPath, "/api/v1/portfolios");
  std::set<std::string> names;
  for (const auto& [name, value] : seen) {
    // cpp-httplib files the peer's addresses among the headers.
    if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) names.insert(name);
  }
  // Only the two headers from apiRequest and the Host header that the HTTP stack adds are expected
  // to arrive.
  ASSERT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Host"}));
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer tok-2");
  EXPECT_EQ(seen.find("Accept")->second, "application/json");
}

// The CR LF in the token would end the Authorization line and start another header. The request
// must fail with the no-response message, and the handler must never run.
TEST_F(APIRequest, ATokenThatWouldSplitTheHeaderIsNeverSent) {
  int requests = 0;
  LocalServer server(
      [&](httplib::Server& s) { s.Get(".*", [&](const httplib::Request&, httplib::Response&) { ++requests; }); });
  PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(server.port())));
  URLSession session;
  const std::string message = apiErrorOf(
      [&] { syncData(session, PlinthmarkAPI::apiRequest("GET", "/api/v1/portfolios", "tok\r\nX-Evil: 1")); });
  EXPECT_EQ(message, std::string(PlinthmarkAPI::kNoResponseMessage));
  EXPECT_EQ(requests, 0);
}

}  // namespace
