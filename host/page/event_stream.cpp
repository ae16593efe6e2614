#include "host/page/event_stream.h"

#include <chrono>

#include "host/page/page_server.h"

namespace host {
namespace {

// A waiting stream writes a comment this often, so that nothing on the way takes it for dead; it
// looks every second whether the page has closed the connection, so that a closed page is noticed
// at once.
constexpr double kHeartbeat = 15;
constexpr std::chrono::seconds kLookAgain{1};

}  // namespace

void streamEvents(EventLog& events, PageSnapshot snapshot, common::Clock& clock, const web::Request& request,
                  web::Response& response) {
  auto place = events.openStream();
  if (!place) {
    return replyError(response, 503,
                      "plinthmark ui is open in as many tabs as it serves. Close one of them, then reload this one.");
  }
  std::optional<std::uint64_t> resumeAfter;
  if (const auto last = request.header("Last-Event-ID")) {
    try {
      resumeAfter = std::stoull(*last);
    } catch (const std::exception&) {
      // Not one of ours: start afresh.
    }
  }
  response.set_header("X-Accel-Buffering", "no");
  response.set_stream("text/event-stream",
                      EventStream(events, std::move(snapshot), clock, resumeAfter, std::move(place)));
}

EventStream::EventStream(EventLog& events, PageSnapshot snapshot, common::Clock& clock,
                         std::optional<std::uint64_t> resumeAfter, std::shared_ptr<void> place)
    : events_(&events),
      snapshot_(std::move(snapshot)),
      clock_(&clock),
      resumeAfter_(resumeAfter),
      place_(std::move(place)),
      lastWrite_(clock.steadySeconds()) {}

bool EventStream::write(web::DataSink& sink, const std::string& text) {
  lastWrite_ = clock_->steadySeconds();
  return sink.write(text.data(), text.size());
}

bool EventStream::restart(web::DataSink& sink) {
  auto [state, id] = snapshot_();
  cursor_ = id;
  return write(sink, "retry: 2000\n") && write(sink, formatEvent({id, "state", std::move(state)}));
}

bool EventStream::operator()(web::DataSink& sink) {
  if (!started_) {
    started_ = true;
    if (resumeAfter_ && *resumeAfter_ <= events_->lastId()) {
      cursor_ = *resumeAfter_;
    } else if (!restart(sink)) {
      return false;
    }
  }
  const EventLog::Batch batch = events_->after(cursor_, kLookAgain);
  if (batch.fellBehind && !batch.closed) return restart(sink);
  for (const auto& event : batch.events) {
    if (!write(sink, formatEvent(event))) return false;
    cursor_ = event.id;
  }
  if (batch.closed) {
    // The page says so and stops offering what nobody would do any more.
    write(sink, formatEvent({cursor_, "stopped", "{}"}));
    sink.done();
    return true;
  }
  if (!batch.events.empty()) return true;
  if (!sink.is_writable()) return false;
  return clock_->steadySeconds() - lastWrite_ < kHeartbeat || write(sink, ": heartbeat\n\n");
}

}  // namespace host
