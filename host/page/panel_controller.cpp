#include "host/page/panel_controller.h"

#include "host/page/page_alerts.h"
#include "platform/url.h"

using nlohmann::json;

namespace host {
namespace {

constexpr const char* kNoCredential = "Connect, or enter a personal access token, to publish.";

}  // namespace

PanelController::PanelController(PageCore& core, HostSession& session) : core_(core), source_(session) {
  worker_ = std::thread([this] { serve(); });
  queue({});  // the first drawing
}

PanelController::~PanelController() { shutdown(); }

void PanelController::shutdown() {
  {
    std::lock_guard lock(core_.mutex);
    core_.closing = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void PanelController::addRoutes(web::Routes& routes) {
  routes.Post(R"(/api/panels/(account|action)/([^/]+))", [this](const web::Request& request, web::Response& response) {
    const json edit = json::parse(request.body, nullptr, false);
    if (!edit.is_object()) return replyError(response, 400, "The edit is not a JSON object.");
    std::string scope = request.matches[1];
    std::string identifier = platform::percentDecode(request.matches[2].str());
    const std::uint64_t queued = queue([this, scope, identifier, edit] { source_.apply(scope, identifier, edit); },
                                       {{"scope", scope}, {"id", identifier}});
    replyJSON(response, {{"queued", queued}}, 202);
  });
}

json PanelController::jsonLocked() const {
  json panels = shown_.is_null() ? json{{"groups", json::array()}, {"error", nullptr}} : shown_;
  panels["busy"] = busyLocked();
  panels["message"] = message_;
  // The element a refusal is about, so that its words are shown beside it.
  panels["message_for"] = messageFor_;
  panels["applied"] = applied_;
  switch (credentialNote_) {
    case CredentialNote::refused:
      panels["account_note"] = kTokenRefused;
      break;
    case CredentialNote::missing:
      panels["account_note"] = kNoCredential;
      break;
    case CredentialNote::none:
      panels["account_note"] = nullptr;
      break;
  }
  return panels;
}

bool PanelController::busyLocked() const { return busy_ || !queue_.empty(); }

void PanelController::credentialSeenLocked(CredentialSeen seen) {
  const CredentialNote note = seen == CredentialSeen::refused ? CredentialNote::refused
                              : seen == CredentialSeen::worked && credentialNote_ == CredentialNote::refused
                                  ? CredentialNote::none
                                  : credentialNote_;
  if (note == credentialNote_) return;
  credentialNote_ = note;
  core_.publishLocked("panels", jsonLocked());
}

void PanelController::credentialMissingLocked() {
  credentialNote_ = CredentialNote::missing;
  core_.publishLocked("panels", jsonLocked());
}

// Panel events run one at a time, in order, on a thread of their own: "Connect…" waits for the
// browser sign-in, and the page must not wait with it. After each, both panels are asked again.
// Gives the event's number; the panels say up to which number they are drawn ("applied"), so that
// the page knows when its edit has been taken.
std::uint64_t PanelController::queue(std::function<void()> event, json element) {
  std::lock_guard lock(core_.mutex);
  const std::uint64_t number = ++lastQueued_;
  queue_.push_back({number, std::move(event), std::move(element)});
  changed_.notify_all();
  core_.publishLocked("panels", jsonLocked());
  return number;
}

void PanelController::serve() {
  for (;;) {
    PanelEvent event;
    {
      std::unique_lock lock(core_.mutex);
      changed_.wait(lock, [&] { return core_.closing || !queue_.empty(); });
      if (core_.closing) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    std::string message;
    try {
      if (event.apply) event.apply();
    } catch (const std::exception& e) {
      message = e.what();
    }
    json panels;
    try {
      panels = source_.read();
    } catch (const std::exception& e) {
      panels = {{"groups", json::array()}, {"error", e.what()}};
    }
    std::lock_guard lock(core_.mutex);
    busy_ = false;
    applied_ = event.number;
    shown_ = std::move(panels);
    message_ = message;
    messageFor_ = message.empty() ? json(nullptr) : event.element;
    // Whatever the account is now, the user has acted on it: the note was about the one before.
    if (message.empty() && event.element.is_object() && event.element["scope"] == kAccountScope) {
      credentialNote_ = CredentialNote::none;
    }
    core_.publishLocked("panels", jsonLocked());
  }
}

}  // namespace host
