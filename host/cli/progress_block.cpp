/*
 * Keeps the batch's progress block: each photoChanged updates the photo's stage and the counts,
 * updates the lines in view, and hands the console those lines with the bar last.
 */
#include "host/cli/progress_block.h"

#include <filesystem>

#include "host/core/visible.h"

namespace host {
namespace {

// Without a newline, find gives npos and the whole text is kept.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ProgressBlock::ProgressBlock(Console& console, std::size_t total)
    : console_(console),
      stages_(total, PhotoStage::waiting),
      // The bar and the line the cursor waits on take two rows.
      room_(console.terminal().rows > 3 ? static_cast<std::size_t>(console.terminal().rows) - 2 : 1) {}

void ProgressBlock::photoChanged(const PhotoState& photo) {
  if (!console_.terminal().errorIsTerminal || photo.index >= stages_.size()) return;
  std::lock_guard lock(mutex_);
  PhotoStage& before = stages_[photo.index];
  // The old stage's count is taken back and the new one's added, so a repeated "published" leaves
  // published_ unchanged.
  published_ -= before == PhotoStage::published;
  failed_ -= before == PhotoStage::failed;
  before = photo.stage;
  published_ += photo.stage == PhotoStage::published;
  failed_ += photo.stage == PhotoStage::failed;

  // A photo is in view once it has started or has an outcome, and stays in view until
  // photos started after it push it out.
  if (photo.attempt > 0 || photo.done()) {
    if (const auto it = shown_.find(photo.index); it != shown_.end()) {
      it->second = lineFor(photo);
    } else if (shown_.size() < room_ || photo.index > shown_.begin()->first) {
      shown_.emplace(photo.index, lineFor(photo));
      if (shown_.size() > room_) shown_.erase(shown_.begin());
    }
  }
  std::vector<std::string> lines;
  lines.reserve(shown_.size() + 1);
  for (const auto& [index, line] : shown_) lines.push_back(line);
  lines.push_back(bar());
  console_.showProgress(std::move(lines));
}

std::string ProgressBlock::lineFor(const PhotoState& photo) const {
  const std::string& detail = photo.stage == PhotoStage::failed ? photo.message : photo.progress;
  return "  " + stateWord(photo.stage) + "  " + visible(std::filesystem::path(photo.file).filename().string()) +
         (detail.empty() ? "" : "  " + visible(firstLine(detail)));
}

std::string ProgressBlock::bar() const {
  const std::size_t total = stages_.size();
  const std::size_t done = published_ + failed_;
  const std::size_t width = 24;
  // Five done of twelve fills 5 * 24 / 12 = 10 of the 24 places.
  const std::size_t filled = total == 0 ? width : done * width / total;
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + std::to_string(done) + "/" +
         std::to_string(total) + "  " + std::to_string(published_) + " published" +
         (failed_ ? ", " + console_.red(std::to_string(failed_) + " failed") : "");
}

std::string ProgressBlock::stateWord(PhotoStage stage) const {
  switch (stage) {
    case PhotoStage::rendering:
      // Each word is padded to ten characters, inside any color, so file names line up.
      return "rendering ";
    case PhotoStage::publishing:
      return "publishing";
    case PhotoStage::retrying:
      return console_.yellow("retrying  ");
    case PhotoStage::published:
      return console_.green("published ");
    case PhotoStage::failed:
      return console_.red("failed    ");
    default:
      return "waiting   ";
  }
}

}  // namespace host
