// What needs the photographer, put on the desktop as a notification: a watch runs where nobody reads
// its output (its systemd unit), so a batch given up, a refused credential, a full disk or the watch
// stopping must reach the person another way. The desktop's Notifications service on the session
// bus, through GLib's GDBus, loaded only when the first notice goes out: commands that never notify
// never map GLib.
//
// It never fails and never holds anyone up: notices go out one after another on a thread of their
// own, each call bounded by a time-out; without a session bus, or with no service answering, they
// are dropped, and the watch's own output still says everything.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class DesktopNotices {
 public:
  DesktopNotices() = default;
  // Sends what is queued, waiting a bus call's time-out at most; what is left then is dropped.
  ~DesktopNotices();
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  void post(std::string summary, std::string body);

 private:
  struct Notice {
    std::string summary;
    std::string body;
  };
  struct Bus;

  void sendAll();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Notice> queue_;
  bool closing_ = false;
  bool sending_ = false;
  void* cancel_ = nullptr;  // the bus calls' GCancellable, once the thread made one
  std::thread thread_;
};

}  // namespace host
