// A real token and revoke endpoint on 127.0.0.1 that counts requests and can hold its replies, a
// settable clock, isolated preferences and a capture of the log, for the OAuth session's tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/url.h"
#include "service/core/prefs.h"
#include "support/loopback_http.h"
#include "support/stderr_capture.h"
#include "support/temp_preferences.h"

namespace oauth_test {

// Fresh preferences folder for this process, and no reachable keyring, set before anything reads them.
inline const bool kIsolatedPreferences = !testing_prefs::usePrivatePreferences().empty();

// Wall time under the test's control; each reading may move it on by `step` seconds.
class FakeClock : public common::Clock {
 public:
  explicit FakeClock(double start, double step = 0) : now_(start), step_(step) {
    common::clock::setSourceForTesting(this);
  }
  ~FakeClock() override { common::clock::setSourceForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  double wallSeconds() override {
    std::lock_guard lock(mutex_);
    const double reading = now_;
    now_ += step_;
    return reading;
  }
  double steadySeconds() override { return wallSeconds(); }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, double deadline) override {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, deadline);
  }
  void sleepFor(double seconds) override {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  void set(double time, double step = 0) {
    std::lock_guard lock(mutex_);
    now_ = time;
    step_ = step;
  }

 private:
  std::mutex mutex_;
  double now_;
  double step_;
};

struct Reply {
  int status = 200;
  std::string body;
  bool dropConnection = false;  // headers go out, then the connection ends before the body
};

inline std::string tokenJSON(const std::string& access, const std::optional<std::string>& refresh,
                             std::optional<double> expiresIn = 3600) {
  nlohmann::json reply = {{"access_token", access}, {"token_type", "Bearer"}};
  if (refresh) reply["refresh_token"] = *refresh;
  if (expiresIn) reply["expires_in"] = *expiresIn;
  return reply.dump();
}

struct SeenRequest {
  std::string path;
  std::string body;
  httplib::Params form;
  std::optional<std::string> contentType, accept, authorization;
};

// The service's token and revoke endpoints. Token replies follow the scripted Reply; while held,
// they wait until release().
class TokenService {
 public:
  TokenService() : server_([this](httplib::Server& server) { route(server); }) {}
  // Held replies go out before the server stops, which waits for them.
  ~TokenService() { release(); }
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  std::string baseURL() const { return server_.url(""); }
  void useAsBaseURL() const { PlinthmarkPrefs::setBaseURL(*platform::URL::parse(baseURL())); }

  void setTokenReply(Reply reply) {
    std::lock_guard lock(mutex_);
    tokenReply_ = std::move(reply);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  void waitForTokenRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return tokenRequests_.size() >= count; });
  }
  void waitForRevokeRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return revokeRequests_.size() >= count; });
  }
  std::vector<SeenRequest> tokenRequests() {
    std::lock_guard lock(mutex_);
    return tokenRequests_;
  }
  std::vector<SeenRequest> revokeRequests() {
    std::lock_guard lock(mutex_);
    return revokeRequests_;
  }

 private:
  void route(httplib::Server& server) {
    server.set_keep_alive_max_count(1);
    server.Post("/api/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      tokenRequests_.push_back(seen(request));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
      const Reply reply = tokenReply_;
      lock.unlock();
      answer(reply, response);
    });
    server.Post("/api/oauth/revoke", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      revokeRequests_.push_back(seen(request));
      changed_.notify_all();
      response.status = 200;
    });
  }
  static SeenRequest seen(const httplib::Request& request) {
    SeenRequest s{request.path, request.body, {}, {}, {}, {}};
    httplib::detail::parse_query_text(request.body, s.form);
    auto header = [&](const char* name) -> std::optional<std::string> {
      if (!request.has_header(name)) return std::nullopt;
      return request.get_header_value(name);
    };
    s.contentType = header("Content-Type");
    s.accept = header("Accept");
    s.authorization = header("Authorization");
    return s;
  }
  static void answer(const Reply& reply, httplib::Response& response) {
    response.status = reply.status;
    if (reply.dropConnection) {
      response.set_content_provider(64, "application/json",
                                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    response.set_content(reply.body, "application/json");
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  Reply tokenReply_{200, tokenJSON("fresh-access", "fresh-refresh"), false};
  std::vector<SeenRequest> tokenRequests_;
  std::vector<SeenRequest> revokeRequests_;
  // Last, so that it stops before the state its handlers use goes.
  testing_http::LocalServer server_;
};

// A base URL on which nothing listens.
inline std::string unreachableBaseURL() { return "http://127.0.0.1:" + std::to_string(testing_http::refusedPort()); }

struct StoredSession {
  std::optional<std::string> accessToken, refreshToken, scope;
  double expiresAt = 0;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

inline StoredSession storedSession() {
  auto& store = PlinthmarkPrefs::suite();
  return {store.stringForKey(PlinthmarkPrefs::kOAuthAccessToken),
          store.stringForKey(PlinthmarkPrefs::kOAuthRefreshToken), store.stringForKey(PlinthmarkPrefs::kOAuthScope),
          store.doubleForKey(PlinthmarkPrefs::kOAuthExpiresAt)};
}

inline void storeSession(const StoredSession& session) {
  PlinthmarkPrefs::clearOAuthTokens();
  auto& store = PlinthmarkPrefs::suite();
  if (session.accessToken) store.setString(PlinthmarkPrefs::kOAuthAccessToken, *session.accessToken);
  if (session.refreshToken) store.setString(PlinthmarkPrefs::kOAuthRefreshToken, *session.refreshToken);
  if (session.scope) store.setString(PlinthmarkPrefs::kOAuthScope, *session.scope);
  store.setDouble(PlinthmarkPrefs::kOAuthExpiresAt, session.expiresAt);
}

using LogCapture = testing_stderr::StderrCapture;

inline constexpr double kNow = 1'700'000'000;

// Isolated session state, a fixed clock and the token service as the base URL for each test.
class OAuthSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kIsolatedPreferences);
    service.useAsBaseURL();
    PlinthmarkPrefs::clearOAuthTokens();
    PlinthmarkPrefs::setPersonalAccessToken(std::nullopt);
  }

  FakeClock clock{kNow};
  TokenService service;
};

}  // namespace oauth_test
