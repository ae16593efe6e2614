// The page's server on a real socket, spoken to as the page, as another site's page, as another
// program on this machine and as clients that are slow, idle or too many.
#include "host/page/page_server.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <regex>

#include "tests/support/raw_client.h"

namespace {

using host::EventLog;
using host::PageServer;
using testing_http::RawClient;

class PageServerTest : public ::testing::Test {
 protected:
  // The state callback gives an empty photo list and the log's last id; the stream test expects
  // that id on the state event.
  explicit PageServerTest(web::Limits limits = host::pageLimits())
      : server_(
            events_,
            [this] {
              return std::pair{std::string(R"({"photos":[]})"), events_.lastId()};
            },
            limits) {
    // Two routes added for these tests sit behind the guard like the real ones: /api/echo returns
    // the body, and /api/header returns the X-File-Name header as received, or "none".
    server_.server().Post("/api/echo", [](const web::Request& request, web::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    server_.server().Get("/api/header", [](const web::Request& request, web::Response& response) {
      response.set_content(request.header("X-File-Name").value_or("none"), "text/plain");
    });
    // Bound already: a connection waits in the backlog until the listener takes it.
    server_.start();
  }

  // Each call gives a new client and so a new connection. Redirects are not followed, so a 3xx
  // reply would be seen as it is.
  httplib::Client client() {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_follow_location(false);
    return client;
  }
  // The exact origin the guard accepts, with the port the server was given.
  std::string own() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string freshSecret() {
    const std::string address = server_.guard().openAddress();
    // Keeps what follows "#secret=", which is eight characters long.
    return address.substr(address.find("#secret=") + 8);
  }
  httplib::Result claim(const std::string& secret, const std::string& origin) {
    // Sends the secret as a JSON body with the chosen Origin and no session header, as the page
    // does before it has a session.
    return client().Post("/api/session", {{"Origin", origin}}, R"({"secret":")" + secret + R"("})", "application/json");
  }
  // Exchanges a fresh one-time secret as the page does; gives the session.
  std::string signIn() {
    const auto reply = claim(freshSecret(), own());
    EXPECT_TRUE(reply && reply->status == 200);
    // An empty session is returned when the connection failed, so later requests are refused
    // instead of crashing the test.
    return reply ? nlohmann::json::parse(reply->body).value("session", "") : "";
  }
  httplib::Headers as(const std::string& session) { return {{host::kSessionHeader, session}}; }

  // Declared before server_, so the log exists before the server and the state callback use it.
  // Two streams held on it are enough to make the server refuse another (see the stream-bound
  // test).
  EventLog events_{100, 2};
  PageServer server_;
};

// A claim from another port gets 403 and does not spend the secret, because the next claim with
// our own origin succeeds. The session comes back in the JSON body, never as a cookie. After that,
// the spent secret, a made-up one and an empty one all get 403 with words telling how to start
// again.
TEST_F(PageServerTest, AOneTimeSecretIsExchangedOnceForASessionAndOnlyByThePagesOwnOrigin) {
  const std::string secret = freshSecret();
  // Another page on this machine that learnt the secret still cannot spend it.
  auto reply = claim(secret, "http://127.0.0.1:9");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);

  reply = claim(secret, own());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->has_header("Set-Cookie"));
  const std::string session = nlohmann::json::parse(reply->body).value("session", "");
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{64}"))) << reply->body;
  EXPECT_NE(session, secret);

  for (const std::string& again : {secret, std::string(64, 'a'), std::string()}) {
    reply = claim(again, own());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_NE(reply->body.find("Run plinthmark ui again"), std::string::npos) << reply->body;
  }
  const auto data =
      client().Post("/api/echo", {{host::kSessionHeader, session}, {"Origin", own()}}, "hello", "text/plain");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 200);
  EXPECT_EQ(data->body, "hello");
}

// Each case must get 403 with words naming its reason. A cookie called session is ignored because
// only the header counts. A rebound Host is refused even for the page itself, a POST with no
// Origin is refused, and the script fetched by a same-site page in no-cors mode is refused.
TEST_F(PageServerTest, RefusesInWordsWithoutTheSessionFromAnotherHostOrFromAnotherSite) {
  const std::string session = signIn();
  // The same but for its last digit.
  const std::string forged = session.substr(0, session.size() - 1) + (session.back() == '0' ? "1" : "0");
  // The server's own port under another name, as a request would arrive through a name that
  // resolves to loopback.
  const std::string rebound = "rebound.example:" + std::to_string(server_.port());
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string says;
  };
  for (const Case& c : {
           Case{"no session", "GET", "/api/header", {}, "one-time address"},
           Case{"a forged session", "GET", "/api/header", {{host::kSessionHeader, forged}}, "one-time address"},
           Case{
               "the session as a cookie", "GET", "/api/header", {{"Cookie", "session=" + session}}, "one-time address"},
           Case{"a rebound name",
                "GET",
                "/api/header",
                {{host::kSessionHeader, session}, {"Host", rebound}},
                "another host"},
           Case{"a rebound name for the page", "GET", "/", {{"Host", rebound}}, "another host"},
           Case{"another site",
                "POST",
                "/api/echo",
                {{host::kSessionHeader, session}, {"Origin", "http://evil.example"}},
                "another web site"},
           Case{"no origin at all", "POST", "/api/echo", {{host::kSessionHeader, session}}, "another web site"},
           Case{"the page's script embedded by another site",
                "GET",
                "/page.js",
                {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}},
                "another web site"},
       }) {
    auto http = client();
    // POSTs carry a one-byte body; the refusal is expected before any route runs.
    const auto reply = c.method == "GET" ? http.Get(c.path.c_str(), c.headers)
                                         : http.Post(c.path.c_str(), c.headers, "x", "text/plain");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 403) << c.what;
    EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.what << ": " << reply->body;
  }
  // After all the refusals, the real session still works, so none of them revoked it.
  const auto allowed = client().Get("/api/header", {{host::kSessionHeader, session}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

// The page's files are served with 200 even to a tab with no session and a foreign Origin. Each
// file has its exact content type, a CSP that limits sources to self and forbids framing, nosniff
// and no-referrer.
TEST_F(PageServerTest, ServesItsCompiledInFilesToAnyTabWithStrictHeadersAndNoCORS) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/", "text/html; charset=utf-8"}, Case{"/page.js", "text/javascript; charset=utf-8"},
                        Case{"/page.css", "text/css; charset=utf-8"}, Case{"/icon.svg", "image/svg+xml"}}) {
    // The files hold nothing of the user's: a tab without a session gets the page, which says why
    // it cannot go on.
    const auto reply = client().Get(c.path, {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.type);
    EXPECT_FALSE(reply->body.empty());
    EXPECT_NE(reply->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_NE(reply->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->get_header_value("Referrer-Policy"), "no-referrer");
    for (const auto& [name, value] : reply->headers) {
      // rfind with position 0 is a starts-with test: no header may begin with Access-Control-.
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
  }
  // Refusals carry nosniff as well.
  const auto refused = client().Get("/api/header");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("X-Content-Type-Options"), "nosniff");
  // An unknown file gets 404 rather than a refusal, even without a session.
  const auto missing = client().Get("/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The header reaches the route byte for byte with its escapes untouched. For example, "a%41b.jpg"
// does not become "aAb.jpg", and "%2525" stays as it is instead of being decoded once here and
// again in the route.
TEST_F(PageServerTest, AHeaderIsReadAsItWasSentForItsRouteToDecodeOnce) {
  const std::string session = signIn();
  for (const std::string name : {"a%41b.jpg", "100%2525%20sure%252Fnot.jpg", "plain.jpg"}) {
    const auto reply = client().Get("/api/header", {{host::kSessionHeader, session}, {"X-File-Name", name}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, name);
  }
}

// Reads the event stream until `enough` says so.
std::string readStream(httplib::Client& http, const httplib::Headers& headers,
                       const std::function<bool(const std::string&)>& enough) {
  std::string text;
  // Returning false from the content receiver ends the transfer, so reading stops as soon as
  // `enough` holds.
  http.Get("/api/events", headers, [&](const char* data, std::size_t length) {
    text.append(data, length);
    return !enough(text);
  });
  return text;
}

// After one publish, a fresh stream opens with a state event carrying id 1, the log's last id. A
// second stream with Last-Event-ID 2 gets no state and not event 2, only what came after it: event
// 3, with its name and data.
TEST_F(PageServerTest, AStreamStartsWithTheStateAndResumesAfterItsLastEventId) {
  const std::string session = signIn();
  events_.publish("photo", R"({"id":1})");
  auto http = client();
  // Enough once a blank line follows "event: state", which means the whole state event has
  // arrived.
  const std::string first = readStream(http, as(session), [](const std::string& text) {
    return text.find("event: state") != std::string::npos &&
           text.find("\n\n", text.find("event: state")) != std::string::npos;
  });
  EXPECT_NE(first.find("id: 1\nevent: state\ndata: {\"photos\":[]}\n\n"), std::string::npos) << first;

  events_.publish("photo", R"({"id":2})");
  events_.publish("photo", R"({"id":3})");
  auto again = client();
  httplib::Headers resume = as(session);
  resume.emplace("Last-Event-ID", "2");
  const std::string resumed =
      readStream(again, resume, [](const std::string& text) { return text.find("id: 3") != std::string::npos; });
  EXPECT_EQ(resumed.find("event: state"), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("id: 2\n"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("id: 3\nevent: photo\ndata: {\"id\":3}\n\n"), std::string::npos) << resumed;
}

TEST_F(PageServerTest, StreamsBeyondTheBoundAreRefusedInWords) {
  const std::string session = signIn();
  // Both handles stay alive to the end of the test, so the two streams stay open while the HTTP
  // request is made.
  auto held1 = events_.openStream();
  auto held2 = events_.openStream();
  const auto reply = client().Get("/api/events", as(session));
  ASSERT_TRUE(reply);
  // 503 rather than 403, with words asking the user to close one of the open tabs.
  EXPECT_EQ(reply->status, 503);
  EXPECT_NE(reply->body.find("Close one of them"), std::string::npos) << reply->body;
}

// The reader thread reads until the server ends the stream. The promise holds the main thread
// until the state has arrived, so the photo is published as its own event. stop() must end the
// stream with a stopped event after that photo, or join() would never return.
TEST_F(PageServerTest, AStreamEndsWithWordThatTheProgramStops) {
  const std::string session = signIn();
  auto http = client();
  std::string text;
  std::promise<void> started;
  // `once` lives in the lambda, so set_value is called a single time; a second call would throw.
  std::thread reader([&, once = false]() mutable {
    http.Get("/api/events", as(session), [&](const char* data, std::size_t length) {
      text.append(data, length);
      // An event published before the stream has its state would be inside that state.
      if (!once && text.find("event: state") != std::string::npos) {
        once = true;
        started.set_value();
      }
      return true;
    });
  });
  started.get_future().wait();
  events_.publish("photo", R"({"id":7})");
  server_.stop();
  reader.join();
  EXPECT_LT(text.find("event: photo"), text.find("event: stopped")) << text;
  EXPECT_NE(text.find("event: stopped\ndata: {}\n\n"), std::string::npos) << text;
}

// Each bad head is answered from the head alone. Any Content-Length above kBodyLimit gets 413,
// including 1100 << 20 = 1,153,433,600 bytes. Chunked encoding with no length gets 411, and a
// length that is not a number gets 400. A body of exactly kBodyLimit bytes is then accepted and
// echoed whole.
TEST_F(PageServerTest, ABodyIsReadOnlyWithItsLengthAndOnlyAsLargeAsTheRouteTakes) {
  const std::string session = signIn();
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                           "\r\nOrigin: " + own() + "\r\n" + host::kSessionHeader + ": " + session + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  };
  for (const Case& c : {
           Case{"far larger than any JSON", "Content-Length: " + std::to_string(1100ull << 20) + "\r\n", "413"},
           Case{"just past the limit", "Content-Length: " + std::to_string(host::kBodyLimit + 1) + "\r\n", "413"},
           Case{"of no announced length", "Transfer-Encoding: chunked\r\n", "411"},
           Case{"a length that is no number", "Content-Length: 12abc\r\n", "400"},
       }) {
    RawClient raw(server_.port());
    // Answered from the head alone: the body is never sent, let alone read.
    ASSERT_TRUE(raw.send(head + c.headers + "\r\n"));
    const std::string answer = raw.receiveAll();
    // The answer must begin with the status line, not merely contain it.
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.what << ": " << answer;
  }
  const std::string body(host::kBodyLimit, 'x');
  const auto whole =
      client().Post("/api/echo", {{host::kSessionHeader, session}, {"Origin", own()}}, body, "application/json");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), body.size());
}

// Deadlines short enough for a test to see them pass, and caps small enough to reach.
class PageConnectionsTest : public PageServerTest {
 protected:
  // Head and read deadlines are 300 ms, and the budget is four connections. The idle deadline is a
  // minute, far longer than any of these tests.
  static web::Limits limits() {
    web::Limits limits = host::pageLimits();
    limits.head = std::chrono::milliseconds(300);
    limits.read = std::chrono::milliseconds(300);
    limits.idle = std::chrono::milliseconds(60000);
    limits.linger = std::chrono::milliseconds(100);
    limits.budget = 4;
    return limits;
  }
  PageConnectionsTest() : PageServerTest(limits()) {}
  // Until the server has noticed that clients closed what they are done with.
  void awaitConnections(std::size_t count) {
    // Polls every 5 ms for up to 1000 tries, about five seconds, then asserts the count it ended
    // on.
    for (int tries = 0; tries < 1000 && server_.connections() != count; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server_.connections(), count);
  }
  std::string request(const std::string& path) {
    // No closing blank line is added, so a caller can finish the head, extend it or leave it
    // incomplete.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  }
};

// This test runs with the default page limits of the base fixture. Twelve silent clients and
// twelve with heads that never end must not stop the page from being served, and all 24 must still
// be open afterwards.
TEST_F(PageServerTest, IdleAndTricklingClientsDoNotKeepThePageWaiting) {
  std::vector<std::unique_ptr<RawClient>> idle, trickling;
  // As many as one client may hold, less the page's own.
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_.port()));
    trickling.push_back(std::make_unique<RawClient>(server_.port()));
    ASSERT_TRUE(trickling.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"));
  }
  const auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Served while every one of them still held its connection, not after they were dropped.
  for (auto& c : idle) EXPECT_TRUE(c->openAndQuiet());
  for (auto& c : trickling) EXPECT_TRUE(c->openAndQuiet());
}

// One byte every 50 ms keeps the connection busy but never ends the head. The loop ends once a
// send fails or the connection is no longer quiet, and no page may have been served.
TEST_F(PageConnectionsTest, AHeadMustArriveWhole) {
  RawClient raw(server_.port());
  ASSERT_TRUE(raw.send(request("/")));
  // A byte now and then does not keep it open: the head as a whole has its deadline.
  while (raw.send("X")) {
    if (!raw.openAndQuiet()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(raw.receiveAll().find("200 OK"), std::string::npos);
}

// The client promises 100 bytes but sends 10. The 300 ms read deadline ends the request, and the
// route never echoes the partial body.
TEST_F(PageConnectionsTest, ABodyThatStopsComingIsNotWaitedForLong) {
  const std::string session = signIn();
  RawClient raw(server_.port());
  ASSERT_TRUE(raw.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                       "\r\nOrigin: " + own() + "\r\n" + host::kSessionHeader + ": " + session +
                       "\r\nContent-Length: 100\r\n\r\n0123456789"));
  const std::string answer = raw.receiveAll();
  EXPECT_EQ(answer.find("0123456789"), std::string::npos) << answer;
}

// Four other connections are opened next to the user's own, then one more. The first of the four
// must be closed with nothing sent, while the other three stay open. The newest connection and the
// user's connection are then both served.
TEST_F(PageConnectionsTest, BeyondTheBudgetTheOldestIdleGoesAndTheUsersOwnStays) {
  const std::string session = signIn();
  // The user's own connection: once it carried the session it is never closed for others.
  RawClient own(server_.port());
  ASSERT_TRUE(own.send("GET /api/header HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n" +
                       host::kSessionHeader + ": " + session + "\r\n\r\n"));
  // receiveSome reads only what has arrived so far, which must begin with a 200 status line.
  ASSERT_EQ(own.receiveSome().rfind("HTTP/1.1 200", 0), 0u);
  // Waits until the server counts the user's connection, so every later one is surely newer.
  awaitConnections(1);

  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::make_unique<RawClient>(server_.port()));
  // One more than the budget: the oldest idle one is closed, without a word, to make room.
  RawClient newest(server_.port());
  EXPECT_EQ(others.front()->receiveAll(), "");
  for (std::size_t i = 1; i < others.size(); ++i) EXPECT_TRUE(others[i]->openAndQuiet()) << i;
  // The newest is served, and so is the user, on the connection it has held all along.
  ASSERT_TRUE(newest.send(request("/icon.svg") + "\r\n"));
  EXPECT_EQ(newest.receiveSome().rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(own.send("GET /api/header HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n" +
                       host::kSessionHeader + ": " + session + "\r\n\r\n"));
  EXPECT_EQ(own.receiveSome().rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
