/*
 * Keeps a bounded, numbered log of page events and a count of open streams behind one mutex. One
 * condition variable wakes on every publish, every change in the stream count and on close; after
 * and waitForStreams wait on it. formatEvent turns an event into its Server-Sent Events text.
 */
#include "host/page/event_log.h"

namespace host {

std::string formatEvent(const PageEvent& event) {
  std::string text = "id: " + std::to_string(event.id) + "\nevent: " + event.type + "\n";
  std::size_t start = 0;
  for (;;) {
    const auto newline = event.data.find('\n', start);
    // At the last line newline is npos, so substr takes the rest: "a\nb" gives "data: a\ndata:
    // b\n", and empty data still gives one "data: " line.
    text += "data: " + event.data.substr(start, newline - start) + "\n";
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
  return text + "\n";
}

EventLog::EventLog(std::size_t keep, std::size_t maxStreams) : keep_(keep), maxStreams_(maxStreams) {}

std::uint64_t EventLog::publish(std::string type, std::string data) {
  std::lock_guard lock(mutex_);
  // The pre-increment numbers events from 1; dropping from the front keeps at most keep_ events.
  events_.push_back({++lastId_, std::move(type), std::move(data)});
  while (events_.size() > keep_) events_.pop_front();
  changed_.notify_all();
  return lastId_;
}

std::uint64_t EventLog::lastId() const {
  std::lock_guard lock(mutex_);
  return lastId_;
}

EventLog::Batch EventLog::after(std::uint64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || lastId_ > after; });
  Batch batch;
  batch.closed = closed_;
  if (lastId_ <= after) return batch;
  // The events kept run from lastId_ - size + 1 to lastId_.
  const std::uint64_t oldest = lastId_ - events_.size() + 1;
  if (after + 1 < oldest) {
    batch.fellBehind = true;
    return batch;
  }
  for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - oldest); it != events_.end(); ++it) {
    batch.events.push_back(*it);
  }
  return batch;
}

std::shared_ptr<void> EventLog::openStream() {
  std::lock_guard lock(mutex_);
  // A null token tells streamEvents to answer 503.
  if (closed_ || streams_ >= maxStreams_) return nullptr;
  ++streams_;
  changed_.notify_all();
  // Points at the log only to be non-null; the deleter gives the place back.
  return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
    std::lock_guard lock(mutex_);
    --streams_;
    changed_.notify_all();
  });
}

std::size_t EventLog::openStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void EventLog::waitForStreams(std::size_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || streams_ != seen; });
}

void EventLog::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace host
