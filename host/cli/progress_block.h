// The terminal's progress block while a batch runs: a line for each of the photos most lately
// started, as many as the screen has room for, and a bar with the counts.
//
// A change of one photo costs the same in a batch of ten photos as in one of a hundred thousand:
// the counts move with each change rather than being counted again, only the photos in view have
// lines, and the console rewrites only the lines that differ from what is on the screen.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/cli/console.h"
#include "host/publishing/publish_batch.h"

namespace host {

class ProgressBlock final : public PublishObserver {
 public:
  ProgressBlock(Console& console, std::size_t total);

  void photoChanged(const PhotoState& photo) override;

 private:
  std::string lineFor(const PhotoState& photo) const;
  std::string stateWord(PhotoStage stage) const;
  std::string bar() const;

  Console& console_;
  std::mutex mutex_;
  std::vector<PhotoStage> stages_;  // each photo's stage as last drawn, for the counts
  std::size_t published_ = 0;
  std::size_t failed_ = 0;
  std::size_t room_;
  // The lines in view, by the photo's place in the batch: the latest `room_` photos to have started.
  std::map<std::size_t, std::string> shown_;
};

}  // namespace host
