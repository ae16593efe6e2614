// Events for the page, as Server-Sent Events. One log, numbered from 1, keeps the latest events;
// each open stream reads it from its own place (its queue is what lies after that place), so a slow
// page never holds up another or the publishing, and a page that reconnects with Last-Event-ID
// carries on where it was. A page that has fallen behind what is kept starts afresh from a snapshot.
//
// Each open stream holds one of the server's few workers, so streams are counted and
// bounded, and a waiting stream wakes now and then to send a heartbeat: writing is the only way to
// find that a page has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct PageEvent {
  std::uint64_t id = 0;
  std::string type;
  std::string data;  // JSON text
};

// "id: <id>\nevent: <type>\ndata: <data>\n\n", a data line per line of the data.
std::string formatEvent(const PageEvent& event);

class EventLog {
 public:
  EventLog(std::size_t keep, std::size_t maxStreams);

  // Adds an event for every stream; gives its id.
  std::uint64_t publish(std::string type, std::string data);
  std::uint64_t lastId() const;

  struct Batch {
    std::vector<PageEvent> events;
    bool fellBehind = false;  // events after the place were dropped: start afresh
    bool closed = false;      // the server is stopping
  };
  // The events after `after`, waiting up to `timeout` for the first; none on a time-out.
  Batch after(std::uint64_t after, std::chrono::milliseconds timeout) const;

  // A place for one more stream while there is room; the place is given back when the
  // returned token is destroyed.
  std::shared_ptr<void> openStream();
  std::size_t openStreams() const;
  // Waits until the count of open streams changes from `seen` (or the log closes), at most `timeout`.
  void waitForStreams(std::size_t seen, std::chrono::milliseconds timeout) const;

  // Ends every stream's wait; later waits return at once.
  void close();

 private:
  const std::size_t keep_;
  const std::size_t maxStreams_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<PageEvent> events_;
  std::uint64_t lastId_ = 0;
  std::size_t streams_ = 0;
  bool closed_ = false;
};

}  // namespace host
