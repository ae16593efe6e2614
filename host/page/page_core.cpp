#include "host/page/page_core.h"

namespace host {
namespace {

constexpr std::size_t kEventsKept = 2000;
// Each open page holds a connection and a worker for its stream.
constexpr std::size_t kMaxStreams = 4;

}  // namespace

PageCore::PageCore() : events(kEventsKept, kMaxStreams) {}

void PageCore::publishLocked(const std::string& type, const nlohmann::json& data) {
  events.publish(type, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace host
