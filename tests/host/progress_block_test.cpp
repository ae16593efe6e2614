// The terminal's progress block, drawn into memory and read back through a small terminal: after
// every change the screen shows the block as a whole redraw would, and a change costs its own lines.
#include "host/cli/progress_block.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/terminal.h"

namespace {

using host::PhotoStage;
using host::PhotoState;

// A console on a terminal of `rows` rows, writing to memory.
class DrawnConsole {
 public:
  explicit DrawnConsole(int rows) {
    stream_ = open_memstream(&buffer_, &size_);
    host::Terminal terminal;
    terminal.errorIsTerminal = true;
    terminal.rows = rows;
    terminal.columns = 60;
    console_.emplace(terminal, stream_);
  }
  ~DrawnConsole() {
    console_.reset();
    std::fclose(stream_);
    std::free(buffer_);
  }
  host::Console& console() { return *console_; }
  // Everything written so far.
  std::string written() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }
  std::vector<std::string> screen() {
    e2e::TerminalScreen screen(60);
    screen.feed(written());
    return screen.lines();
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_ = nullptr;
  std::optional<host::Console> console_;
};

PhotoState change(std::size_t index, PhotoStage stage, int attempt, const std::string& detail = "") {
  PhotoState photo;
  photo.index = index;
  photo.file = "/photos/p" + std::to_string(index) + ".jpg";
  photo.stage = stage;
  photo.attempt = attempt;
  (stage == PhotoStage::failed ? photo.message : photo.progress) = detail;
  return photo;
}

// The block as drawn whole from every photo's latest state: the model the drawing is held to.
std::vector<std::string> wholeBlock(const std::vector<PhotoState>& photos, std::size_t room) {
  static const std::map<PhotoStage, std::string> words = {
      {PhotoStage::waiting, "waiting"},   {PhotoStage::publishing, "publishing"},
      {PhotoStage::retrying, "retrying"}, {PhotoStage::published, "published"},
      {PhotoStage::failed, "failed"},     {PhotoStage::rendering, "rendering"}};
  std::vector<std::string> lines;
  std::size_t published = 0, failed = 0;
  for (const auto& photo : photos) {
    published += photo.stage == PhotoStage::published;
    failed += photo.stage == PhotoStage::failed;
    if (photo.attempt == 0 && !photo.done()) continue;
    std::string word = words.at(photo.stage);
    word.resize(10, ' ');
    const std::string& detail = photo.stage == PhotoStage::failed ? photo.message : photo.progress;
    std::string line =
        "  " + word + "  p" + std::to_string(photo.index) + ".jpg" + (detail.empty() ? "" : "  " + detail);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
  const std::size_t done = published + failed;
  const std::size_t filled = done * 24 / photos.size();
  lines.push_back("[" + std::string(filled, '#') + std::string(24 - filled, '.') + "] " + std::to_string(done) + "/" +
                  std::to_string(photos.size()) + "  " + std::to_string(published) + " published" +
                  (failed ? ", " + std::to_string(failed) + " failed" : ""));
  return lines;
}

TEST(ProgressBlock, TheScreenAlwaysShowsTheLatestPhotosAndTheCounts) {
  constexpr int kRows = 8;  // room for six photos
  constexpr std::size_t kPhotos = 20;
  DrawnConsole drawn(kRows);
  host::ProgressBlock block(drawn.console(), kPhotos);
  std::vector<PhotoState> photos(kPhotos);
  for (std::size_t i = 0; i < kPhotos; ++i) photos[i] = change(i, PhotoStage::waiting, 0);
  // Two at a time, one failing for good, one retried, and an early photo retried once it is out of view.
  std::vector<PhotoState> changes;
  for (std::size_t i = 0; i < kPhotos; i += 2) {
    for (std::size_t j : {i, i + 1}) changes.push_back(change(j, PhotoStage::publishing, 1, "Publishing"));
    changes.push_back(change(i, PhotoStage::published, 1));
    if (i == 4) {
      changes.push_back(change(i + 1, PhotoStage::failed, 1, "HTTP 503"));
      changes.push_back(change(i + 1, PhotoStage::retrying, 1, "retrying in 2 s, attempt 2 of 4"));
      changes.push_back(change(i + 1, PhotoStage::publishing, 2));
    }
    changes.push_back(change(i + 1, i == 8 ? PhotoStage::failed : PhotoStage::published, i == 4 ? 2 : 1,
                             i == 8 ? "Empty file. [EMPTY_FILE]" : ""));
    if (i == 14) changes.push_back(change(1, PhotoStage::retrying, 2, "retrying in 1 s, attempt 3 of 4"));
  }
  for (const auto& photo : changes) {
    photos[photo.index] = photo;
    block.photoChanged(photo);
    ASSERT_EQ(drawn.screen(), wholeBlock(photos, kRows - 2)) << "after photo " << photo.index << " changed";
  }
}

TEST(ProgressBlock, AChangeWritesOnlyTheLinesItChanges) {
  constexpr int kRows = 24;
  DrawnConsole drawn(kRows);
  host::ProgressBlock block(drawn.console(), 1000);
  for (std::size_t i = 0; i < 40; ++i) block.photoChanged(change(i, PhotoStage::publishing, 1, "Publishing"));
  const std::size_t before = drawn.written().size();
  // A progress message of one photo in view: its line, and nothing else (the counts stand still).
  block.photoChanged(change(30, PhotoStage::publishing, 1, "Publishing p30.jpg: 50 %"));
  const std::string written = drawn.written().substr(before);
  EXPECT_NE(written.find("p30.jpg  Publishing p30.jpg: 50 %"), std::string::npos) << written;
  EXPECT_EQ(written.find("p31.jpg"), std::string::npos) << written;
  EXPECT_EQ(written.find("published"), std::string::npos) << "the bar did not change: " << written;
  EXPECT_LT(written.size(), 120u) << written;

  // A photo published: its line and the bar.
  const std::size_t second = drawn.written().size();
  block.photoChanged(change(39, PhotoStage::published, 1));
  const std::string published = drawn.written().substr(second);
  EXPECT_NE(published.find("p39.jpg"), std::string::npos) << published;
  EXPECT_NE(published.find("1/1000  1 published"), std::string::npos) << published;
  EXPECT_EQ(published.find("p38.jpg"), std::string::npos) << published;
}

}  // namespace
