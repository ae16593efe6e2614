// What the page shows of its watched folders (`plinthmark ui --watch`): how each folder is watched
// (told by the system, or scanned), the files left alone, each once, the running count of the photos
// handed over, and how the watch ended. The hot folder decides; this only keeps what it said, in the
// page's words. Not locked: the page's session keeps it under its own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/session/hot_folder.h"

namespace host {

class WatchView {
 public:
  // The files left alone that the page lists; older ones still count.
  static constexpr std::size_t kLeftAloneListed = 200;

  WatchView(const std::vector<std::filesystem::path>& folders, double scanInterval, bool asIs);

  // The plug-in will not publish yet (`why`, with what to do on the page): the watch begins once it will.
  void waiting(std::string why);
  void notice(const WatchNotice& notice);
  // A watched photo's card went from one state to another (`from` empty: it is new on the page).
  void photoMoved(const std::filesystem::path& file, const std::string& from, const std::string& to);
  void stopping();
  // The watch ended; `why` when it could not begin or broke off.
  void stopped(const WatchTotals& totals, std::string why = "");

  nlohmann::json toJSON() const;

 private:
  struct Folder {
    std::filesystem::path path;
    std::string state;  // starting, watching, scanning, gone
    std::string line;
  };
  struct LeftAlone {
    std::filesystem::path path;
    std::string why;
  };
  enum class Phase { starting, waiting, watching, stopping, stopped };

  Folder* folder(const std::filesystem::path& path);
  void leaveAlone(const std::filesystem::path& path, std::string why);

  double scanInterval_;
  bool asIs_;
  Phase phase_ = Phase::starting;
  std::string message_;  // what the watch as a whole says: why it waits, or cannot keep a journal
  std::vector<Folder> folders_;
  std::deque<LeftAlone> leftAlone_;  // the newest last
  std::size_t leftAloneCount_ = 0;
  std::size_t published_ = 0;
  std::size_t failed_ = 0;
  std::size_t atWork_ = 0;
  std::size_t notStarted_ = 0;
  nlohmann::json totals_;  // once stopped
};

}  // namespace host
