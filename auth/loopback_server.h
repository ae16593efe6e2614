// The one-shot HTTP server on 127.0.0.1:54322 that receives the browser's redirect after sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/file_descriptor.h"

struct PlinthmarkOAuthLoopbackResult {
  bool ok = false;
  std::optional<std::string> code;   // only when ok
  std::optional<std::string> error;  // only when not ok

  friend bool operator==(const PlinthmarkOAuthLoopbackResult&, const PlinthmarkOAuthLoopbackResult&) = default;
};

// What one request deserves: the page to answer with (none for a request too broken to answer) and
// the result to leave for the sign-in flow.
struct PlinthmarkOAuthLoopbackOutcome {
  std::optional<int> status;
  std::string html;
  PlinthmarkOAuthLoopbackResult result;
};

class PlinthmarkOAuthLoopback {
 public:
  static constexpr std::uint16_t kPort = 54322;

  PlinthmarkOAuthLoopback();
  // Ends the worker and closes every socket it still has.
  ~PlinthmarkOAuthLoopback();
  PlinthmarkOAuthLoopback(const PlinthmarkOAuthLoopback&) = delete;
  PlinthmarkOAuthLoopback& operator=(const PlinthmarkOAuthLoopback&) = delete;

  // Listens on 127.0.0.1:54322 and serves one connection on a worker thread. The worker gives up
  // after `maxWaitSeconds` for the connection and its request together. When the server cannot
  // listen (the port taken by another program: std::errc::address_in_use), returns why; no result
  // will ever arrive then. Call at most once.
  [[nodiscard]] std::error_code start(const std::string& expectedState, double maxWaitSeconds);

  // Nothing until the one connection has been handled.
  std::optional<PlinthmarkOAuthLoopbackResult> result() const;
  // The listening socket, -1 once closed (or when it could not be set up).
  int serverFD() const { return serverFD_.load(); }

  // Stops waiting for the redirect: wakes and joins the worker, closes the listening socket. The
  // port is free when this returns. Safe to call from any thread, more than once.
  void close();

  // The rules for one request's bytes, apart from any socket.
  static PlinthmarkOAuthLoopbackOutcome evaluateRequest(std::string_view bytes, std::string_view expectedState);
  static std::string loopbackHTML(std::string_view title, std::string_view lead, std::string_view sub);
  // The whole response: head and page.
  static std::string responseBytes(int status, std::string_view html);

 private:
  void acceptOne();
  void sendResponse(int clientFD, int status, const std::string& html);
  void storeResult(PlinthmarkOAuthLoopbackResult result);
  void closeListeningSocket();
  enum class Wait { ready, cancelled, timedOut };
  // Waits for `fd` to become ready for `events` until the deadline or until close() wakes us.
  Wait waitFor(int fd, short events);

  std::atomic<int> serverFD_{-1};
  std::string expectedState_;
  common::FileDescriptor wakeFD_;  // an eventfd that close() signals
  std::chrono::steady_clock::time_point deadline_;

  mutable std::mutex lock_;  // guards result_
  std::optional<PlinthmarkOAuthLoopbackResult> result_;

  std::mutex closeMutex_;  // serialises close() so the worker is joined once
  std::thread worker_;
};
