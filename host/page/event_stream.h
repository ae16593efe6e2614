// The page's event stream (GET /api/events) as Server-Sent Events: a stream starts with the whole
// state as one event, or, when the page comes back with a Last-Event-ID the log still covers, goes on
// from there; then every event after it, in order. A page that fell behind what the log keeps starts
// afresh from the state. A silent stream writes a heartbeat now and then, since writing is the only
// way to find that a page has gone, and the end of the program ends every stream with "stopped".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "host/page/event_log.h"
#include "server/http_message.h"

namespace host {

// The full state of the page and the id of the last event it includes; taken under the lock every
// event is published with, so that the two agree.
using PageSnapshot = std::function<std::pair<std::string, std::uint64_t>()>;

// Answers a request for the stream: 503 when the page is open in as many tabs as it serves. The
// heartbeat goes by `clock`.
void streamEvents(EventLog& events, PageSnapshot snapshot, common::Clock& clock, const web::Request& request,
                  web::Response& response);

// One page's stream, a step at a time as the server asks for one.
class EventStream {
 public:
  // `resumeAfter`: the last event the page had; `place`: its place among the streams, held while it runs.
  EventStream(EventLog& events, PageSnapshot snapshot, common::Clock& clock, std::optional<std::uint64_t> resumeAfter,
              std::shared_ptr<void> place);

  // Writes what there is to write, waiting a little for it; false once the page has gone.
  bool operator()(web::DataSink& sink);

 private:
  bool write(web::DataSink& sink, const std::string& text);
  // The whole state again, from which the events go on.
  bool restart(web::DataSink& sink);

  EventLog* events_;
  PageSnapshot snapshot_;
  common::Clock* clock_;
  std::optional<std::uint64_t> resumeAfter_;
  std::shared_ptr<void> place_;
  std::uint64_t cursor_ = 0;
  bool started_ = false;
  double lastWrite_;  // on the steady clock
};

}  // namespace host
