// Many callers that find a stale token while one refresh is out: one request, one outcome for all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth.h"
#include "auth/token_service_fixture.h"
#include "service/core/errors.h"
#include "service/core/prefs.h"

namespace {

using oauth_test::kNow;
using oauth_test::LogCapture;
using oauth_test::Reply;
using oauth_test::StoredSession;
using oauth_test::storedSession;
using oauth_test::storeSession;
using oauth_test::tokenJSON;

// Exactly one of token or message is filled per call; statusError further marks when the raised
// error was HTTPStatusError.
struct Outcome {
  std::optional<std::string> token;  // set when the call returned
  bool statusError = false;          // HTTPStatusError raised
  std::string message;               // what the call raised
};

template <typename Call>
Outcome outcomeOf(Call call) {
  Outcome outcome;
  // The first matching catch wins, so HTTPStatusError is recorded by its what() text before the
  // more general handlers can take it.
  try {
    outcome.token = call();
  } catch (const HTTPStatusError& error) {
    outcome.statusError = true;
    outcome.message = error.what();
  } catch (const PlinthmarkAPIError& error) {
    outcome.message = error.message;
  } catch (const std::exception& error) {
    // The prefix keeps unexpected exception types from ever matching an expected message.
    outcome.message = std::string("unexpected: ") + error.what();
  }
  return outcome;
}

class RefreshCoalescing : public oauth_test::OAuthSessionTest {
 protected:
  // Starts `count` callers while the service holds its token reply, waits until one request is out
  // and every other caller waits for it, then lets the reply go.
  template <typename Call>
  std::vector<Outcome> overlap(
      std::size_t count, Call call, const std::function<void()>& whileHeld = [] {}) {
    // Sized up front so each thread writes only its own slot and the vector is never resized while
    // callers run.
    std::vector<Outcome> outcomes(count);
    service.hold();
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < count; ++i) {
      callers.emplace_back([&, i] { outcomes[i] = outcomeOf(call); });
    }
    // Blocks until the single token request reaches the held service, then until the other count -
    // 1 callers are waiting on that refresh.
    service.waitForTokenRequests(1);
    oauth.waitForRefreshWaitersForTesting(count - 1);
    // Runs while the reply is still held, so a sign-in or disconnect here lands in the middle of
    // the refresh.
    whileHeld();
    service.release();
    // Joining every caller before returning makes all outcomes complete and keeps the lambda's
    // references alive long enough.
    for (auto& caller : callers) caller.join();
    return outcomes;
  }

  // The shared instance, so state carries between tests unless the fixture resets it.
  PlinthmarkOAuth& oauth = PlinthmarkOAuth::shared();
};

enum class Answer { success, refused, networkFailure, unauthorized, unusable };
constexpr Answer kAnswers[] = {Answer::success, Answer::refused, Answer::networkFailure, Answer::unauthorized,
                               Answer::unusable};

std::string answerName(Answer answer) {
  // Indexed by the enum's value, so this order has to match the declaration of Answer.
  static const char* const names[] = {"Success", "Refused", "NetworkFailure", "Unauthorized", "UnusableReply"};
  return names[static_cast<int>(answer)];
}

void PrintTo(Answer answer, std::ostream* out) { *out << answerName(answer); }

struct OverlapCase {
  std::size_t callers;
  Answer answer;
};

void PrintTo(const OverlapCase& c, std::ostream* out) {
  *out << c.callers << " callers, answer " << answerName(c.answer);
}

Reply replyFor(Answer answer) {
  switch (answer) {
    case Answer::success:
      return {200, tokenJSON("fresh-access", "fresh-refresh")};
    case Answer::refused:
      return {400, R"({"error":"invalid_grant"})"};
    case Answer::networkFailure:
      // The third field is set only here, for the answer whose outcome is expected to end in
      // [NETWORK].
      return {200, "", true};
    case Answer::unauthorized:
      return {401, R"({"error":"invalid_client"})"};
    case Answer::unusable:
      return {200, "{}"};
  }
  // Reached only for a value outside the enumerators; it gives the function a return on every
  // path.
  return {};
}

class AllCallersLearnTheOneOutcome : public RefreshCoalescing, public testing::WithParamInterface<OverlapCase> {};

TEST_P(AllCallersLearnTheOneOutcome, WithOneRequest) {
  const auto [count, answer] = GetParam();
  // Expired one second before kNow, so every caller finds the token stale and tries to refresh.
  const StoredSession session{"stale", "refresh", "scope", kNow - 1};
  storeSession(session);
  service.setTokenReply(replyFor(answer));

  LogCapture log;
  const auto outcomes = overlap(count, [this] { return oauth.ensureAccessToken(); });
  EXPECT_EQ(service.tokenRequests().size(), 1u);

  if (answer == Answer::success) {
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.token, "fresh-access") << outcome.message;
    EXPECT_EQ(log.linesWith("event=oauth_refresh status=200").size(), 1u);
    EXPECT_TRUE(log.linesWith("oauth_refresh_failed").empty());
    // kNow + 3540 is the expiry the store records for a tokenJSON reply with its default lifetime.
    EXPECT_EQ(storedSession(), (StoredSession{"fresh-access", "fresh-refresh", "scope", kNow + 3540}));
    return;
  }

  // The refresher raises the failure itself; the waiters raise its message.
  std::string expected;
  switch (answer) {
    case Answer::refused:
      expected = "invalid_grant";
      break;
    case Answer::unauthorized:
      expected = HTTPStatusError(401).what();
      break;
    case Answer::unusable:
      expected = "Invalid token response.";
      break;
    default:
      // The network failure text is not fixed, so the first caller's message becomes the one all
      // others must match.
      expected = outcomes[0].message;
      EXPECT_TRUE(expected.ends_with("[NETWORK]")) << expected;
  }
  std::size_t statusErrors = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.token, std::nullopt);
    EXPECT_EQ(outcome.message, expected);
    statusErrors += outcome.statusError;
  }
  // Only the caller that sent the request raises HTTPStatusError on a 401; the waiters raise an
  // error with the same text.
  EXPECT_EQ(statusErrors, answer == Answer::unauthorized ? 1u : 0u);
  EXPECT_EQ(log.linesWith("event=oauth_refresh_failed").size(), 1u);
  EXPECT_TRUE(log.linesWith("event=oauth_refresh status").empty());
  // A refused grant clears the stored session; every other failure leaves it as it was.
  EXPECT_EQ(storedSession(), answer == Answer::refused ? StoredSession{} : session);
}

std::vector<OverlapCase> overlapCases() {
  std::vector<OverlapCase> cases;
  // Three caller counts times five answers give fifteen cases, named like Refused_64Callers.
  for (std::size_t count : {2u, 3u, 64u}) {
    for (Answer answer : kAnswers) {
      cases.push_back({count, answer});
    }
  }
  return cases;
}

std::string caseName(const testing::TestParamInfo<OverlapCase>& info) {
  return answerName(info.param.answer) + "_" + std::to_string(info.param.callers) + "Callers";
}

INSTANTIATE_TEST_SUITE_P(Callers, AllCallersLearnTheOneOutcome, testing::ValuesIn(overlapCases()), caseName);

class SignInDuringTheRefresh : public RefreshCoalescing, public testing::WithParamInterface<Answer> {};

TEST_P(SignInDuringTheRefresh, ServesEveryCallerTheNewSession) {
  storeSession({"stale", "refresh", "scope", kNow - 1});
  service.setTokenReply(replyFor(GetParam()));
  LogCapture log;
  // What the browser sign-in stores once the user has signed in again.
  const auto outcomes = overlap(
      3, [this] { return oauth.ensureAccessToken(); },
      [this] { oauth.storeTokenResponse(tokenJSON("signed-in", "signed-in-refresh")); });

  // Whatever the held reply was, the stored sign-in wins and the refresh logs no line at all.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.token, "signed-in") << outcome.message;
  EXPECT_EQ(storedSession(), (StoredSession{"signed-in", "signed-in-refresh", "scope", kNow + 3540}));
  EXPECT_TRUE(log.linesWith("oauth_refresh").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, SignInDuringTheRefresh, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<Answer>& info) { return answerName(info.param); });

TEST_F(RefreshCoalescing, WaitersReturnWhileAValidTokenIsStoredWhateverTheRefreshDid) {
  // A caller that saw a 401 refreshes although its token has not run out yet.
  storeSession({"still-valid", "refresh", {}, kNow + 100});
  // A 401 with an empty body fails the refresh itself, while the stored token stays valid.
  service.setTokenReply({401, ""});
  const auto outcomes = overlap(3, [this] {
    oauth.refreshTokens();
    return std::optional<std::string>("returned");
  });
  std::size_t returned = 0;
  for (const auto& outcome : outcomes) returned += outcome.token.has_value();
  // Of three callers, the two waiters return because a valid token is still stored; the one that
  // sent the request raises the 401.
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(storedSession().accessToken, "still-valid");
}

TEST_F(RefreshCoalescing, WaiterFindingTheNewTokenAlreadyExpiredIsToldToConnectAgain) {
  // No access token and expiry 0, so nothing valid is stored for a waiter to fall back on.
  storeSession({std::nullopt, "refresh", {}, 0});
  // Only the store and the waiter read the clock; the waiter reads it 40 s after the 30 s token was stored.
  clock.set(kNow, 40);
  service.setTokenReply({200, tokenJSON("short-lived", "refresh-2", 0)});
  const auto outcomes = overlap(2, [this] {
    oauth.refreshTokens();
    return std::optional<std::string>("returned");
  });
  std::vector<std::string> messages;
  for (const auto& outcome : outcomes) messages.push_back(outcome.token ? *outcome.token : outcome.message);
  // Unordered because the test cannot tell which thread sends the request and which waits.
  EXPECT_THAT(messages, testing::UnorderedElementsAre("returned", "Could not refresh session. Connect again."));
}

TEST_F(RefreshCoalescing, DisconnectDuringASlowRefreshLeavesTheUserDisconnected) {
  storeSession({"stale", "refresh", "scope", kNow - 1});
  service.setTokenReply({200, tokenJSON("fresh-access", "fresh-refresh")});
  LogCapture log;
  const auto outcomes = overlap(
      3, [this] { return oauth.ensureAccessToken(); }, [this] { oauth.disconnect(); });

  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.token, std::nullopt);
    EXPECT_EQ(outcome.message, "Not connected.");
  }
  // Disconnect revokes the refresh token once, even though the refresh is still out.
  ASSERT_EQ(service.revokeRequests().size(), 1u);
  EXPECT_EQ(service.revokeRequests()[0].body, "token=refresh");
  EXPECT_EQ(storedSession(), StoredSession{});
  EXPECT_FALSE(PlinthmarkPrefs::isOAuthConnected());
  // The refresh ends as one failure logged with the disconnect's message, and its success reply is
  // discarded.
  EXPECT_EQ(log.linesWith("error=Not connected. event=oauth_refresh_failed").size(), 1u);
  EXPECT_TRUE(log.linesWith("event=oauth_refresh status").empty());
}

TEST_F(RefreshCoalescing, DisconnectDuringARefusedRefreshStillEndsDisconnected) {
  storeSession({"stale", "refresh", "scope", kNow - 1});
  service.setTokenReply({400, R"({"error":"invalid_grant"})"});
  const auto outcomes = overlap(
      2, [this] { return oauth.ensureAccessToken(); }, [this] { oauth.disconnect(); });
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.message, "Not connected.");
  EXPECT_EQ(storedSession(), StoredSession{});
}

}  // namespace
