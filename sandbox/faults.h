// Scripted misbehaviour for tests, and counters of requests per method and path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sandbox {

struct Fault {
  std::string path;
  int count = 1;
  int status = 0;  // 0: the request is handled normally (after any delay), then cut if asked
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // sent as the Location header of a scripted status, when not empty
  int delayMs = 0;
  bool cutMidBody = false;
  bool resetMidRequest = false;  // read about half the request's body, then reset without an answer
  bool expireAccessToken = false;
};

class FaultBook {
 public:
  void add(Fault fault);
  // The script for one request to `path`, used up in the order they were added.
  std::optional<Fault> take(const std::string& path);
  // Drops every script and ends every delay in progress.
  void clear();
  // A script's delay: `ms`, or until the scripts are dropped, so that a test can hold a request
  // for as long as it needs to see what happens meanwhile, then let it go.
  void delay(int ms);

 private:
  std::mutex mutex_;
  std::condition_variable cleared_;
  std::uint64_t clears_ = 0;
  std::map<std::string, std::deque<Fault>> byPath_;
};

class Counters {
 public:
  void count(const std::string& key);
  std::map<std::string, std::int64_t> snapshot();
  void reset();

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t> counts_;
};

}  // namespace sandbox
