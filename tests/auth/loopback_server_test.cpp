/*
 * Tests a one-shot loopback HTTP listener that receives an OAuth callback. start takes the
 * expected state and a time bound, returns a falsy error code on success, and a worker answers a
 * single connection. It then records a result and closes the listener, so serverFD reads -1
 * afterwards. serve drives one browser visit, and the parameterised table maps raw requests to the
 * expected status, result and body size. The remaining tests pin page escaping and exact byte
 * sizes, empty or repeated connections, a taken port, and close or the deadline ending the worker.
 */
#include "auth/loopback_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/file_descriptor.h"
#include "support/held_port.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sent unencoded in every matching query; OtherState differs from it only in letter case, so the
// state comparison is expected to be case-sensitive.
constexpr const char* kState = "st4te-._~";
// kFailureTitle is 17 bytes and kFailureSub 36; both enter the 583 and 585 byte body sizes below.
constexpr const char* kFailureTitle = "Could not connect";
constexpr const char* kFailureSub = "Return to Capture One and try again.";

// Fields in order: ok, code, error; a success carries no error and a failure no code.
PlinthmarkOAuthLoopbackResult success(std::string code) { return {true, std::move(code), std::nullopt}; }
PlinthmarkOAuthLoopbackResult failure(std::string error) { return {false, std::nullopt, std::move(error)}; }

sockaddr_in loopbackAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PlinthmarkOAuthLoopback::kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connection to the loopback port; none, with errno set, when none was made.
common::FileDescriptor connectToLoopback() {
  common::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopbackAddress();
  // On failure the descriptor is dropped so that the returned one tests false, as
  // SecondConnectionIsRefused checks.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved and restored around reset, which may overwrite it, so callers can still read
    // why connect failed.
    const int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

// Everything the server writes until it closes the connection.
std::string readToEnd(int fd) {
  std::string received;
  char buffer[4096];
  ssize_t count;
  while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(count));
  return received;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server already dropped into an error return
    // instead of SIGPIPE killing the test process.
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Inside a void helper, ASSERT_GT only returns from sendAll; the calling test carries on after
    // a failed send.
    ASSERT_GT(count, 0);
    sent += static_cast<std::size_t>(count);
  }
}

std::string getRequest(const std::string& target) {
  // Uses CRLF line ends and a blank line to end the head; BareLineFeeds builds its request by hand
  // to cover plain LF.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:54322\r\nAccept: text/html\r\n\r\n";
}

struct Served {
  std::string response;
  std::optional<PlinthmarkOAuthLoopbackResult> result;
  // serverFD is sampled after the exchange, so -1 here shows the listener closed itself after one
  // visit.
  int serverFD;
};

// One browser visit: the request goes out whole, then the answer is read until the server hangs up.
Served serve(const std::string& request) {
  PlinthmarkOAuthLoopback loopback;
  EXPECT_FALSE(loopback.start(kState, 30));
  EXPECT_GE(loopback.serverFD(), 0);
  auto client = connectToLoopback();
  EXPECT_TRUE(client) << std::strerror(errno);
  sendAll(client.get(), request);
  // result() is read only once readToEnd has seen the server hang up, so the tests count on the
  // result being recorded by then.
  Served served{readToEnd(client.get()), loopback.result(), loopback.serverFD()};
  client.reset();
  return served;
}

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  // A response without a blank line yields an empty body, which is what the status-0 cases compare
  // against.
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string headFor(int status, std::size_t length) {
  // For a 200 and 645 bytes the head is 17 + 40 + 21 + 19 + 25 + 2 = 124 bytes, giving the 769
  // total checked below.
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
}

struct Case {
  const char* name;
  std::string request;
  int status;  // 0: no answer at all
  PlinthmarkOAuthLoopbackResult result;
  // Set only where the exact size is pinned; the other cases check just the head's Content-Length
  // against the body actually received.
  std::optional<std::size_t> bodyLength = std::nullopt;
};

// Keeps the test names readable (and stable) where the runner lists them.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LoopbackRequest : public ::testing::TestWithParam<Case> {};

TEST_P(LoopbackRequest, AnswersAndLeavesTheResult) {
  const Case& c = GetParam();
  const Served served = serve(c.request);
  EXPECT_EQ(served.result, c.result);
  EXPECT_EQ(served.serverFD, -1);
  if (c.status == 0) {
    EXPECT_EQ(served.response, "");
    return;
  }
  const std::string body = bodyOf(served.response);
  EXPECT_EQ(served.response, headFor(c.status, body.size()) + body);
  if (c.bodyLength) {
    EXPECT_EQ(body.size(), *c.bodyLength);
  }
  if (c.status == 400) {
    // Every 400 case is a failure, so error holds a value; the page repeats the failure text as
    // its lead paragraph.
    const std::string lead = c.result.error.value();
    EXPECT_EQ(body, PlinthmarkOAuthLoopback::loopbackHTML(kFailureTitle, lead, kFailureSub));
  }
}

// Failure bodies: 486 fixed bytes + 2 × 17 (title twice) + 36 + 27 for "Missing authorization
// code." = 583; the 29-byte state message gives 585. Status 0 marks requests dropped unanswered:
// malformed request lines, invalid UTF-8 and targets that fail to parse, while duplicated
// parameters still get a 400 page.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, LoopbackRequest,
    ::testing::Values(
        Case{"CodeWithExpectedState", getRequest("/callback?code=c0de-1&state=st4te-._~"), 200, success("c0de-1"), 645},
        Case{"AnyPathIsTheCallback", getRequest("/favicon.ico?state=st4te-._~&code=abc"), 200, success("abc"), 645},
        Case{"CodeIsPercentDecodedAndPlusStays", getRequest("/callback?code=a%2Fb+c%20d&state=st4te-._~"), 200,
             success("a/b+c d")},
        Case{"EmptyErrorIsNoError", getRequest("/callback?error=&code=abc&state=st4te-._~"), 200, success("abc")},
        Case{"BareLineFeeds", "GET /callback?code=abc&state=st4te-._~ HTTP/1.1\nHost: 127.0.0.1\n\n", 200,
             success("abc")},
        Case{"MissingCode", getRequest("/callback?state=st4te-._~"), 400, failure("Missing authorization code."), 583},
        Case{"EmptyCode", getRequest("/callback?code=&state=st4te-._~"), 400, failure("Missing authorization code."),
             583},
        Case{"ValuelessCode", getRequest("/callback?code&state=st4te-._~"), 400, failure("Missing authorization code."),
             583},
        Case{"NoQuery", getRequest("/callback"), 400, failure("Missing authorization code."), 583},
        Case{"OtherState", getRequest("/callback?code=abc&state=ST4TE-._~"), 400,
             failure("Authorization state mismatch."), 585},
        Case{"NoState", getRequest("/callback?code=abc"), 400, failure("Authorization state mismatch."), 585},
        Case{"EmptyState", getRequest("/callback?code=abc&state="), 400, failure("Authorization state mismatch."), 585},
        Case{"ErrorWithoutDescription", getRequest("/callback?error=access_denied&state=st4te-._~"), 400,
             failure("access_denied")},
        Case{"ErrorDescriptionWinsOverCode",
             getRequest(
                 "/callback?error=access_denied&error_description=The%20user%20declined.&code=abc&state=st4te-._~"),
             400, failure("The user declined.")},
        Case{"EmptyErrorDescription", getRequest("/callback?error=server_error&error_description="), 400, failure("")},
        Case{"DuplicatedCode", getRequest("/callback?code=abc&code=xyz&state=st4te-._~"), 400,
             failure("Invalid callback URL.")},
        Case{"DuplicatedStateGoodFirst", getRequest("/callback?code=abc&state=st4te-._~&state=evil"), 400,
             failure("Invalid callback URL.")},
        Case{"DuplicatedStateGoodLast", getRequest("/callback?code=abc&state=evil&state=st4te-._~"), 400,
             failure("Invalid callback URL.")},
        Case{"DuplicatedEncodedName", getRequest("/callback?code=abc&%63ode=xyz&state=st4te-._~"), 400,
             failure("Invalid callback URL.")},
        Case{"DuplicatedErrorEvenEmpty", getRequest("/callback?error=&error=&code=abc&state=st4te-._~"), 400,
             failure("Invalid callback URL.")},
        Case{"OneToken", "GET\r\n\r\n", 0, failure("Invalid loopback request.")},
        Case{"OnlySpaces", "   \r\n\r\n", 0, failure("Invalid loopback request.")},
        Case{"NotUTF8", getRequest("/callback?code=abc&state=st4te-._~") + "X-Junk: \xff\xfe\r\n\r\n", 0,
             failure("Invalid loopback request.")},
        Case{"TargetNotAURL", getRequest("/callback?code=a%zz&state=st4te-._~"), 0, failure("Invalid callback URL.")},
        Case{"TargetWithMarkup", getRequest("/callback?code=<b>&state=st4te-._~"), 0,
             failure("Invalid callback URL.")}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LoopbackServer, ErrorTextFromTheQueryIsEscapedOnThePage) {
  const Served served =
      serve(getRequest("/callback?error=x&error_description=%3Cscript%3Ealert(%22%26%27)%3C/script%3E"));
  // The result keeps the decoded text unescaped; only the HTML page escapes it.
  EXPECT_EQ(served.result, failure("<script>alert(\"&')</script>"));
  EXPECT_THAT(served.response, StartsWith("HTTP/1.1 400 OK\r\n"));
  // The five characters <, >, ", & and ' are each expected as an entity.
  EXPECT_THAT(served.response, Not(HasSubstr("<script")));
  EXPECT_THAT(served.response, HasSubstr("<p style=\"color:#52525b;line-height:1.5;\">"
                                         "&lt;script&gt;alert(&quot;&amp;&#39;)&lt;/script&gt;</p>"));
}

TEST(LoopbackServer, SuccessResponseIsExactly769Bytes) {
  const Served served = serve(getRequest("/callback?code=abc&state=st4te-._~"));
  // 124-byte head plus 645-byte body, as headFor(200, 645) below shows.
  ASSERT_EQ(served.response.size(), 769u);
  EXPECT_THAT(served.response, StartsWith(headFor(200, 645)));
  EXPECT_THAT(served.response, HasSubstr("<title>Connected to Capture One \u2014 Plinthmark</title>"));
  EXPECT_THAT(served.response, HasSubstr("<h1 style=\"font-size:1.5rem;\">Connected to Capture One</h1>"));
}

TEST(LoopbackServer, PageIsTheNinePiecesInOrder) {
  const std::string page = PlinthmarkOAuthLoopback::loopbackHTML("T", "L", "S");
  EXPECT_EQ(page,
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>T \xE2\x80\x94 Plinthmark</title>"
            "</head>\n<body style=\"font-family:system-ui,sans-serif;max-width:28rem;margin:4rem auto;padding:0 "
            "1.5rem;color:#18181b;\">\n<div style=\"font-size:0.75rem;text-transform:uppercase;letter-spacing:0.12em;"
            "color:#a1a1aa;margin-bottom:1.5rem;\">Plinthmark</div>\n<h1 style=\"font-size:1.5rem;\">T</h1>\n"
            "<p style=\"color:#52525b;line-height:1.5;\">L</p>\n<p style=\"color:#52525b;line-height:1.5;\">S</p>\n"
            "</body></html>");
  // The 4 is the argument bytes, T twice plus L and S. The other five counts are fixed markup, 486
  // bytes, three of them UTF-8 bytes of the em dash.
  EXPECT_EQ(page.size(), 67u + 305u + 48u + 47u + 19u + 4u);
}

TEST(LoopbackServer, ClientThatSendsNothingAndHangsUpGetsNoAnswer) {
  PlinthmarkOAuthLoopback loopback;
  ASSERT_FALSE(loopback.start(kState, 30));
  auto client = connectToLoopback();
  ASSERT_TRUE(client);
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(client.get()), "");
  client.reset();
  EXPECT_EQ(loopback.result(), failure("Empty loopback request."));
  EXPECT_EQ(loopback.serverFD(), -1);
}

TEST(LoopbackServer, SecondConnectionIsRefused) {
  PlinthmarkOAuthLoopback loopback;
  ASSERT_FALSE(loopback.start(kState, 30));
  auto first = connectToLoopback();
  ASSERT_TRUE(first);
  sendAll(first.get(), getRequest("/callback?code=abc&state=st4te-._~"));
  readToEnd(first.get());
  first.reset();

  // The listener is already closed after the first visit, so a new connect fails with ECONNREFUSED
  // and the first result stands.
  EXPECT_FALSE(connectToLoopback());
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(loopback.result(), success("abc"));
}

TEST(LoopbackServer, TakenPortIsReportedAndLeavesItUnstarted) {
  auto other = testing_support::holdLoopbackPort(PlinthmarkOAuthLoopback::kPort);
  ASSERT_TRUE(other);

  {
    PlinthmarkOAuthLoopback loopback;
    // The error code compares equal to address_in_use, and a failed start leaves no listener and
    // no result, even after close.
    EXPECT_EQ(loopback.start(kState, 30), std::errc::address_in_use);
    EXPECT_EQ(loopback.serverFD(), -1);
    EXPECT_EQ(loopback.result(), std::nullopt);
    loopback.close();
    EXPECT_EQ(loopback.result(), std::nullopt);
  }
  // Freeing the other holder makes the port bindable again, and a fresh instance starts normally.
  other.reset();

  PlinthmarkOAuthLoopback afterwards;
  EXPECT_FALSE(afterwards.start(kState, 30));
  EXPECT_GE(afterwards.serverFD(), 0);
}

TEST(LoopbackServer, PortJustServedIsTakenAgain) {
  // The server hangs up first, so its side of the connection lingers in TIME_WAIT on the port.
  const Served first = serve(getRequest("/callback?code=abc&state=st4te-._~"));
  ASSERT_EQ(first.result, success("abc"));

  PlinthmarkOAuthLoopback next;
  // The test expects start to succeed although the earlier server-side socket is still in
  // TIME_WAIT.
  EXPECT_FALSE(next.start(kState, 30));
  EXPECT_GE(next.serverFD(), 0);
}

TEST(LoopbackServer, CloseEndsAWorkerWaitingOnASilentClientAndFreesThePort) {
  PlinthmarkOAuthLoopback loopback;
  // A 600 s bound keeps the deadline from ending the wait, so only close can stop the worker.
  ASSERT_FALSE(loopback.start(kState, 600));
  auto client = connectToLoopback();
  ASSERT_TRUE(client);

  loopback.close();  // what the sign-in does when it gives up
  EXPECT_EQ(loopback.serverFD(), -1);
  const auto result = loopback.result();
  // Whether or not the worker had accepted the client, close is expected to leave a failed result,
  // never a success.
  ASSERT_TRUE(result.has_value());  // accepted or not, the worker was stopped in its wait
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(readToEnd(client.get()), "");
  client.reset();

  PlinthmarkOAuthLoopback next;
  EXPECT_FALSE(next.start(kState, 30));
  EXPECT_GE(next.serverFD(), 0);
}

TEST(LoopbackServer, WorkerPastItsOwnDeadlineStopsListeningWithoutAResult) {
  PlinthmarkOAuthLoopback loopback;
  // A zero bound puts the worker past its deadline at once, so it stops listening with no result
  // recorded.
  ASSERT_FALSE(loopback.start(kState, 0));
  // Either the listener is already gone, or the connection waits in its queue until the worker,
  // past its deadline, closes it: then the client sees the end.
  auto client = connectToLoopback();
  if (client) {
    EXPECT_EQ(readToEnd(client.get()), "");
    client.reset();
  }
  loopback.close();
  EXPECT_EQ(loopback.result(), std::nullopt);
  EXPECT_EQ(loopback.serverFD(), -1);
}

TEST(LoopbackServer, CloseIsSafeTwiceAndBeforeStart) {
  PlinthmarkOAuthLoopback unstarted;
  // close on an instance that never started must not fail, and repeated calls leave serverFD at
  // -1.
  unstarted.close();
  unstarted.close();
  EXPECT_EQ(unstarted.serverFD(), -1);

  PlinthmarkOAuthLoopback started;
  ASSERT_FALSE(started.start(kState, 30));
  started.close();
  started.close();
  EXPECT_EQ(started.serverFD(), -1);
}

}  // namespace
