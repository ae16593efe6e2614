// Finding the plinthmark ui that is running already, as a local notebook server lists its running
// servers: `plinthmark ui` run again asks the running one for a fresh one-time address (handing it the
// photos it was given), prints it and opens it, so that a tab that lost its session, or another
// browser, gets in without a restart.
//
// The two meet on a Unix socket in a private folder ($XDG_RUNTIME_DIR/plinthmark, else the state
// folder's; 0700 and this user's, or no meeting at all), named for the preferences folder, so that a
// run with other preferences never reaches a page that publishes with these. The one that serves
// holds a lock beside the socket, which the kernel frees when it dies, so a socket left by a killed
// run is never taken for a live one. Each side checks that the other runs as this user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/file_descriptor.h"

namespace host {

struct MeetingPlace {
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// Where every plinthmark ui that keeps its preferences in `preferencesFolder` meets; none when no
// private folder can be had (the page then runs on its own).
std::optional<MeetingPlace> meetingPlace(const std::filesystem::path& preferencesFolder);

// Held by the plinthmark ui that serves the page.
class PageHandOver {
 public:
  using Answer = std::function<nlohmann::json(const nlohmann::json& request)>;

  // Takes the place and listens on it; none when another process holds it. A request is read within
  // a deadline on `clock`.
  static std::unique_ptr<PageHandOver> take(const MeetingPlace& place, common::Clock& clock);
  ~PageHandOver();
  PageHandOver(const PageHandOver&) = delete;
  PageHandOver& operator=(const PageHandOver&) = delete;

  // Answers each request with `answer` on a thread of its own until destroyed; those that came
  // before wait their turn.
  void serve(Answer answer);

 private:
  PageHandOver(MeetingPlace place, common::Clock& clock, common::FileDescriptor lock, common::FileDescriptor listener);
  void acceptLoop();

  MeetingPlace place_;
  common::Clock& clock_;
  common::FileDescriptor lockFd_;  // closed after the others: see the destructor
  common::FileDescriptor listenFd_;
  common::Pipe stopPipe_;
  Answer answer_;
  std::thread thread_;
};

// Asks the plinthmark ui that holds the place. Throws HostError when none answers as this user.
nlohmann::json askRunningPage(const MeetingPlace& place, const nlohmann::json& request, common::Clock& clock);

}  // namespace host
