// Publishing a selection: render each photo as the plug-in asks, then one publishing task per photo,
// a few at a time, with progress on a terminal and a result per photo at the end.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/commands.h"
#include "host/host_error.h"
#include "host/panels.h"
#include "host/render.h"

namespace fs = std::filesystem;

namespace host {
namespace {

enum class PhotoState { waiting, rendering, publishing, published, failed, notStarted };

struct Photo {
  std::string input;
  PhotoState state = PhotoState::waiting;
  std::string detail;  // the plug-in's progress message, the link, or why it failed
  std::string url;
  bool retryable = false;
  bool started = false;
};

// The plug-in words a failure worth publishing again so that it says so.
bool saysPublishAgain(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("publish again") != std::string::npos;
}

class Progress {
 public:
  Progress(Console& console, std::vector<Photo>& photos) : console_(console), photos_(photos) {}

  // Call with the photos' mutex held.
  void redraw() {
    if (!console_.terminal().errorIsTerminal) return;
    std::vector<std::string> lines;
    std::size_t published = 0, failed = 0;
    for (const auto& photo : photos_) {
      if (photo.state == PhotoState::published) ++published;
      if (photo.state == PhotoState::failed) ++failed;
      if (!photo.started) continue;
      lines.push_back(
          "  " + stateWord(photo.state) + "  " + fs::path(photo.input).filename().string() +
          (photo.detail.empty() || photo.state == PhotoState::published ? "" : "  " + firstLine(photo.detail)));
    }
    // One line per photo as far as the screen allows; the newest stay in view.
    const std::size_t room = console_.terminal().rows > 3 ? console_.terminal().rows - 2 : 1;
    if (lines.size() > room) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(room));
    const std::size_t total = photos_.size();
    const std::size_t done = published + failed;
    const std::size_t width = 24;
    const std::size_t filled = total == 0 ? width : done * width / total;
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    lines.push_back(bar + " " + std::to_string(done) + "/" + std::to_string(total) + "  " + std::to_string(published) +
                    " published" + (failed ? ", " + console_.red(std::to_string(failed) + " failed") : ""));
    console_.showProgress(std::move(lines));
  }

 private:
  static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
  std::string stateWord(PhotoState state) const {
    switch (state) {
      case PhotoState::rendering:
        return "rendering ";
      case PhotoState::publishing:
        return "publishing";
      case PhotoState::published:
        return console_.green("published ");
      case PhotoState::failed:
        return console_.red("failed    ");
      default:
        return "waiting   ";
    }
  }

  Console& console_;
  std::vector<Photo>& photos_;
};

}  // namespace

int Commands::publish(const PublishOptions& options, const std::atomic<bool>& stop) {
  if (options.files.empty()) throw HostError("Name at least one photo to publish.", kExitUsage);
  auto& plugin = bundle_.publishing();
  const auto action = publishAction(options.files.size());

  std::optional<COSettingsDictionary> settings = store_.settingsFor(action->identifier());
  if (options.portfolio) {
    if (!settings) settings.emplace();
    (*settings)[kPortfolioSetting] = *options.portfolio;
  }

  RenderSettings rendering;
  if (!options.asIs) {
    COError error;
    const auto processing = plugin.processingSettingsForAction(*action, &error);
    if (!processing) {
      throw HostError(error.localizedDescription.empty() ? "The plug-in gives no processing settings."
                                                         : error.localizedDescription);
    }
    rendering = renderSettingsFrom(*processing);
  }
  {
    COError error;
    if (!plugin.validateSettings(settings, *action, &error)) {
      throw HostError(error.localizedDescription.empty() ? "The plug-in refused the settings."
                                                         : error.localizedDescription);
    }
  }

  std::optional<TempFolder> temp;
  if (!options.asIs) temp.emplace();

  std::vector<Photo> photos(options.files.size());
  for (std::size_t i = 0; i < photos.size(); ++i) photos[i].input = options.files[i];
  std::mutex mutex;
  Progress progress(console_, photos);

  const auto update = [&](std::size_t index, PhotoState state, std::string detail) {
    std::lock_guard lock(mutex);
    photos[index].state = state;
    photos[index].detail = std::move(detail);
    progress.redraw();
  };
  const auto fail = [&](std::size_t index, std::string message) {
    std::lock_guard lock(mutex);
    photos[index].state = PhotoState::failed;
    photos[index].retryable = saysPublishAgain(message);
    photos[index].detail = std::move(message);
    progress.redraw();
  };

  const auto publishOne = [&](std::size_t index) {
    const fs::path input = photos[index].input;
    fs::path file;
    if (options.asIs) {
      std::error_code error;
      if (!fs::is_regular_file(input, error)) return fail(index, "No such file.");
      // By content, not by name: a renamed PNG is still a PNG.
      if (!isJPEGFile(input)) {
        return fail(index,
                    "Not a JPEG file; only JPEG files are published as they are (leave out --as-is to render it).");
      }
      file = fs::absolute(input, error);
    } else {
      update(index, PhotoState::rendering, "");
      // A folder per photo: two photos with the same base name in different folders both keep it.
      const fs::path folder = temp->path() / std::to_string(index);
      std::error_code error;
      fs::create_directory(folder, error);
      try {
        file = renderPhoto(input, folder, rendering);
      } catch (const RenderError& e) {
        return fail(index, e.what());
      }
    }

    COError error;
    const auto tasks = plugin.tasksForAction(action, {file.string()}, &error);
    if (!tasks || tasks->size() != 1 || !tasks->front()) {
      return fail(index, error.localizedDescription.empty() ? "The plug-in made no task for this photo."
                                                            : error.localizedDescription);
    }
    auto& task = *tasks->front();
    task.setSettings(settings);
    update(index, PhotoState::publishing, "");
    error = {};
    const auto result = plugin.startPublishingTask(
        task, &error, [&](const COPluginTask&, std::uint64_t, std::uint64_t, const std::string& message) {
          update(index, PhotoState::publishing, message);
        });
    if (!result) {
      return fail(index, error.localizedDescription.empty() ? "The plug-in did not publish this photo."
                                                            : error.localizedDescription);
    }
    std::lock_guard lock(mutex);
    photos[index].state = PhotoState::published;
    photos[index].url = result->url();
    photos[index].detail = result->message();
    progress.redraw();
  };

  // Workers take the next photo until none is left or the user asked to stop.
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      const std::size_t index = next.fetch_add(1);
      if (index >= photos.size()) return;
      {
        std::lock_guard lock(mutex);
        photos[index].started = true;
      }
      try {
        publishOne(index);
      } catch (const std::exception& e) {
        fail(index, e.what());
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), photos.size());
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  }
  console_.endProgress();
  temp.reset();  // the rendered files are gone before the results are shown

  std::size_t published = 0, failed = 0, retryable = 0, notStarted = 0;
  nlohmann::json results = nlohmann::json::array();
  std::string text;
  for (auto& photo : photos) {
    if (!photo.started) photo.state = PhotoState::notStarted;
    nlohmann::json entry{{"file", photo.input}};
    switch (photo.state) {
      case PhotoState::published:
        ++published;
        entry["status"] = "published";
        entry["url"] = photo.url;
        text += console_.green("Published") + "  " + photo.input + "  " + photo.url + "\n";
        break;
      case PhotoState::failed:
        ++failed;
        if (photo.retryable) ++retryable;
        entry["status"] = "failed";
        entry["message"] = photo.detail;
        entry["retryable"] = photo.retryable;
        text += console_.red("Failed") + "     " + photo.input + ": " + photo.detail + "\n";
        break;
      default:
        ++notStarted;
        entry["status"] = "not_started";
        text += "Skipped    " + photo.input + ": not started (stopped)\n";
        break;
    }
    results.push_back(std::move(entry));
  }
  std::string summary = std::to_string(published) + " published, " + std::to_string(failed) + " failed";
  if (failed > 0) summary += " (" + std::to_string(retryable) + " worth publishing again)";
  if (notStarted > 0) summary += ", " + std::to_string(notStarted) + " not started";
  text += summary + ".\n";

  nlohmann::json document{{"results", results},     {"published", published},    {"failed", failed},
                          {"retryable", retryable}, {"not_started", notStarted}, {"stopped", stop.load()}};
  document["portfolio_id"] = nullptr;
  if (settings && settings->contains(kPortfolioSetting)) document["portfolio_id"] = settings->at(kPortfolioSetting);
  print(document, text);
  return failed > 0 || notStarted > 0 ? kExitFailed : kExitOK;
}

}  // namespace host
