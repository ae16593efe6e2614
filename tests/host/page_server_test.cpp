// The page's server on a real socket, spoken to as a browser and as a foreign page would.
#include "host/page/page_server.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using host::EventLog;
using host::PageServer;

class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() : server_(events_, [this] { return std::pair{std::string(R"({"photos":[]})"), events_.lastId()}; }) {
    server_.server().Post("/api/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    // Bound already: a connection waits in the backlog until the listener takes it.
    server_.start();
  }

  httplib::Client client() {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_follow_location(false);
    return client;
  }
  std::string own() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string secret() const {
    return server_.guard().openAddress().substr(server_.guard().openAddress().find('=') + 1);
  }

  // Claims the one-time address; gives the "name=value" to send back.
  std::string signIn() {
    const auto reply = client().Get(("/open?secret=" + secret()).c_str());
    EXPECT_TRUE(reply && reply->status == 200);
    if (!reply) return "";
    const std::string set = reply->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  EventLog events_{100, 2};
  PageServer server_;
};

TEST_F(PageServerTest, TheOneTimeAddressSetsTheCookieOnceAndMovesOnFromOurOwnOrigin) {
  auto reply = client().Get(("/open?secret=" + secret()).c_str());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const std::string cookie = reply->get_header_value("Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("plinthmark_ui_" + std::to_string(server_.port()) +
                                                  "=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")))
      << cookie;
  EXPECT_NE(reply->body.find(R"(http-equiv="refresh" content="0;url=/")"), std::string::npos);
  const std::string session = cookie.substr(0, cookie.find(';'));

  // Used: another browser gets nothing, the same one is sent in.
  reply = client().Get(("/open?secret=" + secret()).c_str());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_FALSE(reply->has_header("Set-Cookie"));
  reply = client().Get(("/open?secret=" + secret()).c_str(), {{"Cookie", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 303);
  EXPECT_EQ(reply->get_header_value("Location"), "/");
}

TEST_F(PageServerTest, AWrongSecretOpensNothingAndDoesNotUseUpTheRightOne) {
  auto reply = client().Get(("/open?secret=" + std::string(64, 'a')).c_str());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_FALSE(signIn().empty());
}

TEST_F(PageServerTest, RefusesInWordsWithoutTheCookieFromAnotherHostOrFromAnotherSite) {
  const std::string session = signIn();
  // The same but for its last digit.
  const std::string forged = session.substr(0, session.size() - 1) + (session.back() == '0' ? "1" : "0");
  struct Case {
    const char* what;
    std::string method;
    httplib::Headers headers;
    std::string says;
  };
  for (const Case& c : {
           Case{"no cookie", "GET", {}, "one-time address"},
           Case{"a forged cookie", "GET", {{"Cookie", forged}}, "one-time address"},
           Case{"a rebound name",
                "GET",
                {{"Cookie", session}, {"Host", "rebound.example:" + std::to_string(server_.port())}},
                "another host"},
           Case{"another site", "POST", {{"Cookie", session}, {"Origin", "http://evil.example"}}, "another web site"},
           Case{"no origin at all", "POST", {{"Cookie", session}}, "another web site"},
           Case{"the secret again on another host",
                "GET",
                {{"Host", "rebound.example:" + std::to_string(server_.port())}},
                "another host"},
       }) {
    auto http = client();
    const auto reply =
        c.method == "GET" ? http.Get("/", c.headers) : http.Post("/api/echo", c.headers, "x", "text/plain");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 403) << c.what;
    EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.what << ": " << reply->body;
  }
  const auto allowed = client().Post("/api/echo", {{"Cookie", session}, {"Origin", own()}}, "hello", "text/plain");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "hello");
}

TEST_F(PageServerTest, ServesItsCompiledInFilesWithStrictHeadersAndNoCORS) {
  const std::string session = signIn();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/", "text/html; charset=utf-8"}, Case{"/page.js", "text/javascript; charset=utf-8"},
                        Case{"/page.css", "text/css; charset=utf-8"}, Case{"/icon.svg", "image/svg+xml"}}) {
    const auto reply = client().Get(c.path, {{"Cookie", session}, {"Origin", "http://evil.example"}});
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.type);
    EXPECT_FALSE(reply->body.empty());
    EXPECT_NE(reply->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_NE(reply->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->get_header_value("Referrer-Policy"), "no-referrer");
    for (const auto& [name, value] : reply->headers) {
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
  }
  const auto refused = client().Get("/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("X-Content-Type-Options"), "nosniff");
  const auto missing = client().Get("/nothing.js", {{"Cookie", session}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// Reads the event stream until `enough` says so.
std::string readStream(httplib::Client& http, const httplib::Headers& headers,
                       const std::function<bool(const std::string&)>& enough) {
  std::string text;
  http.Get("/api/events", headers, [&](const char* data, std::size_t length) {
    text.append(data, length);
    return !enough(text);
  });
  return text;
}

TEST_F(PageServerTest, AStreamStartsWithTheStateAndResumesAfterItsLastEventId) {
  const std::string session = signIn();
  events_.publish("photo", R"({"id":1})");
  auto http = client();
  const std::string first = readStream(http, {{"Cookie", session}}, [](const std::string& text) {
    return text.find("event: state") != std::string::npos &&
           text.find("\n\n", text.find("event: state")) != std::string::npos;
  });
  EXPECT_NE(first.find("id: 1\nevent: state\ndata: {\"photos\":[]}\n\n"), std::string::npos) << first;

  events_.publish("photo", R"({"id":2})");
  events_.publish("photo", R"({"id":3})");
  auto again = client();
  const std::string resumed =
      readStream(again, {{"Cookie", session}, {"Last-Event-ID", "2"}},
                 [](const std::string& text) { return text.find("id: 3") != std::string::npos; });
  EXPECT_EQ(resumed.find("event: state"), std::string::npos) << resumed;
  EXPECT_EQ(resumed.find("id: 2\n"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("id: 3\nevent: photo\ndata: {\"id\":3}\n\n"), std::string::npos) << resumed;
}

TEST_F(PageServerTest, StreamsBeyondTheBoundAreRefused) {
  const std::string session = signIn();
  auto held1 = events_.openStream();
  auto held2 = events_.openStream();
  const auto reply = client().Get("/api/events", {{"Cookie", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
}

}  // namespace
