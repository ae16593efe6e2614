#include "host/page/ui.h"

#include "platform/browser.h"
#include "platform/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <semaphore>
#include <set>
#include <thread>

#include "host/core/host_error.h"
#include "host/core/temp_folder.h"
#include "host/page/event_log.h"
#include "host/page/page_panels.h"
#include "host/page/page_server.h"
#include "host/publishing/publish_batch.h"
#include "host/publishing/resumable_batch.h"
#include "host/render/render.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

constexpr std::size_t kEventsKept = 2000;
constexpr std::size_t kMaxStreams = 4;
constexpr int kThumbnailEdge = 480;
// A photo file larger than this is refused on upload: no camera makes one, and the disk is the user's.
constexpr std::uint64_t kMaxUpload = 1024ull * 1024 * 1024;

bool isPhotoName(const fs::path& path) {
  static const char* const kExtensions[] = {".jpg",  ".jpeg", ".png",  ".tif", ".tiff", ".webp",
                                            ".heic", ".heif", ".avif", ".gif", ".jp2",  ".jxl"};
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

// A dropped file's name as the browser gives it, made safe to be one file name in our folder.
std::string safeFileName(const std::string& given) {
  std::string name = given.substr(given.find_last_of("/\\") == std::string::npos ? 0 : given.find_last_of("/\\") + 1);
  name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
             name.end());
  if (name.size() > 200) name = name.substr(name.size() - 200);
  if (name.empty() || name == "." || name == "..") name = "photo";
  return name;
}

const char* alertStyleName(COAlertStyle style) {
  switch (style) {
    case COAlertStyle::critical:
      return "critical";
    case COAlertStyle::informational:
      return "informational";
    default:
      return "warning";
  }
}

struct PagePhoto {
  std::uint64_t id = 0;
  fs::path file;
  std::string name;
  std::string state = "ready";  // ready, waiting, rendering, publishing, retrying, published, failed, skipped
  std::string detail;           // the plug-in's progress message, or why it failed
  std::string url;
  std::string warning;
};

json photoJSON(const PagePhoto& photo) {
  return {{"id", photo.id},         {"name", photo.name}, {"state", photo.state},
          {"detail", photo.detail}, {"url", photo.url},   {"warning", photo.warning}};
}

// The page's side of the host: what it shows, and what it asks the host to do.
class PageSession final : public PublishObserver, public AlertPresenter {
 public:
  PageSession(HostSession& session, AlertPresenter& terminal, const UIOptions& options)
      : session_(session), terminal_(terminal), options_(options), panelSource_(session) {
    for (const auto& file : photosNamed(options.inputs)) addPhotoLocked(file, file.filename().string());
    panelWorker_ = std::thread([this] { servePanelEvents(); });
    queuePanelEvent({});  // the first drawing
  }

  ~PageSession() override { shutdown(); }
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  EventLog& events() { return events_; }

  std::pair<std::string, std::uint64_t> snapshot() {
    std::lock_guard lock(mutex_);
    json photos = json::array();
    for (const auto& photo : photos_) photos.push_back(photoJSON(photo));
    json alerts = json::array();
    for (const auto& alert : alerts_) alerts.push_back(alert);
    const json state{{"panels", panelsJSONLocked()},
                     {"photos", std::move(photos)},
                     {"batch", batchJSONLocked()},
                     {"alerts", std::move(alerts)},
                     {"jobs", options_.jobs}};
    return {state.dump(-1, ' ', false, json::error_handler_t::replace), events_.lastId()};
  }

  // Whether something is going on that closing the page must not cut short.
  bool busy() {
    std::lock_guard lock(mutex_);
    return batchRunning_ || panelsBusy_ || !panelQueue_.empty();
  }

  void shutdown() {
    stopBatch_.store(true);
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (batchThread_.joinable()) batchThread_.join();
    if (panelWorker_.joinable()) panelWorker_.join();
  }

  void addRoutes(httplib::Server& server) {
    server.Post(R"(/api/panels/(account|action)/([^/]+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  const json edit = json::parse(request.body, nullptr, false);
                  if (!edit.is_object()) return replyError(response, 400, "The edit is not a JSON object.");
                  std::string scope = request.matches[1];
                  std::string identifier = platform::percentDecode(request.matches[2].str());
                  const std::uint64_t queued =
                      queuePanelEvent([this, scope, identifier, edit] { panelSource_.apply(scope, identifier, edit); },
                                      {{"scope", scope}, {"id", identifier}});
                  replyJSON(response, {{"queued", queued}}, 202);
                });

    server.Get(R"(/api/photos/(\d{1,18})/thumbnail)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 thumbnail(std::stoull(request.matches[1]), response);
               });

    server.Post("/api/photos", [this](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) { upload(request, response, reader); });

    server.Post("/api/publish",
                [this](const httplib::Request& request, httplib::Response& response) { publish(request, response); });

    server.Post(
        R"(/api/alerts/(\d{1,18})/dismiss)", [this](const httplib::Request& request, httplib::Response& response) {
          const std::uint64_t id = std::stoull(request.matches[1]);
          std::lock_guard lock(mutex_);
          // Only an alert still waiting: another page may have dismissed it first.
          if (std::none_of(alerts_.begin(), alerts_.end(), [&](const json& each) { return each["id"] == id; })) {
            return replyError(response, 404, "That alert is no longer shown.");
          }
          dismissed_.insert(id);
          changed_.notify_all();
          replyJSON(response, {{"dismissed", true}});
        });
  }

  void photoChanged(const PhotoState& state) override {
    std::lock_guard lock(mutex_);
    if (state.index >= batchPhotos_.size()) return;
    PagePhoto* photo = photoLocked(batchPhotos_[state.index]);
    if (photo == nullptr) return;
    photo->detail.clear();
    switch (state.stage) {
      case PhotoStage::waiting:
        photo->state = "waiting";
        break;
      case PhotoStage::rendering:
        photo->state = "rendering";
        break;
      case PhotoStage::publishing:
        photo->state = "publishing";
        photo->detail = state.progress;
        break;
      case PhotoStage::retrying:
        photo->state = "retrying";
        photo->detail = state.progress;
        break;
      case PhotoStage::published:
        photo->state = "published";
        photo->url = state.url;
        photo->warning = state.warning;
        ++batchPublished_;
        break;
      case PhotoStage::failed:
        photo->state = "failed";
        photo->detail = state.message;
        ++batchFailed_;
        break;
      case PhotoStage::notStarted:
        photo->state = "skipped";
        photo->detail = "Not started: publishing was stopped.";
        break;
    }
    publishLocked("photo", photoJSON(*photo));
    if (state.done()) publishLocked("batch", batchJSONLocked());
  }

  // The plug-in waits for the user to dismiss the dialog, as it waits for a modal alert; with no
  // page open nobody could, so the terminal shows it instead.
  void presentAlert(const std::string& title, const std::string& message, COAlertStyle style) override {
    std::unique_lock lock(mutex_);
    if (closing_ || events_.openStreams() == 0) {
      lock.unlock();
      terminal_.presentAlert(title, message, style);
      return;
    }
    const std::uint64_t id = nextAlert_++;
    const json alert{{"id", id}, {"title", title}, {"message", message}, {"style", alertStyleName(style)}};
    alerts_.push_back(alert);
    publishLocked("alert", alert);
    // Woken by the dismissal; a page that closes meanwhile is found on the next turn.
    while (!closing_ && !dismissed_.contains(id) && events_.openStreams() > 0) {
      changed_.wait_for(lock, std::chrono::seconds(1));
    }
    std::erase_if(alerts_, [&](const json& each) { return each["id"] == id; });
    dismissed_.erase(id);
    publishLocked("alert-closed", {{"id", id}});
  }

 private:
  void publishLocked(const std::string& type, const json& data) {
    events_.publish(type, data.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  PagePhoto* photoLocked(std::uint64_t id) {
    for (auto& photo : photos_) {
      if (photo.id == id) return &photo;
    }
    return nullptr;
  }

  PagePhoto& addPhotoLocked(const fs::path& file, std::string name) {
    PagePhoto photo;
    photo.id = nextPhoto_++;
    photo.file = file;
    photo.name = std::move(name);
    photos_.push_back(std::move(photo));
    return photos_.back();
  }

  json panelsJSONLocked() const {
    json panels = panelsShown_.is_null() ? json{{"groups", json::array()}, {"error", nullptr}} : panelsShown_;
    panels["busy"] = panelsBusy_ || !panelQueue_.empty();
    panels["message"] = panelMessage_;
    // The element a refusal is about, so that its words are shown beside it.
    panels["message_for"] = panelMessageFor_;
    panels["applied"] = appliedPanelEvent_;
    return panels;
  }

  json batchJSONLocked() const {
    return {{"running", batchRunning_},
            {"photos", batchPhotos_.size()},
            {"published", batchPublished_},
            {"failed", batchFailed_}};
  }

  // Panel events run one at a time, in order, on a thread of their own: "Connect…" waits for the
  // browser sign-in, and the page must not wait with it. After each, both panels are asked again.
  // Gives the event's number; the panels say up to which number they are drawn ("applied"), so that
  // the page knows when its edit has been taken.
  std::uint64_t queuePanelEvent(std::function<void()> event, json element = nullptr) {
    std::lock_guard lock(mutex_);
    const std::uint64_t number = ++lastQueuedPanelEvent_;
    panelQueue_.push_back({number, std::move(event), std::move(element)});
    changed_.notify_all();
    publishLocked("panels", panelsJSONLocked());
    return number;
  }

  void servePanelEvents() {
    for (;;) {
      PanelEvent event;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !panelQueue_.empty(); });
        if (closing_) return;
        event = std::move(panelQueue_.front());
        panelQueue_.pop_front();
        panelsBusy_ = true;
      }
      std::string message;
      try {
        if (event.apply) event.apply();
      } catch (const std::exception& e) {
        message = e.what();
      }
      json panels;
      try {
        panels = panelSource_.read();
      } catch (const std::exception& e) {
        panels = {{"groups", json::array()}, {"error", e.what()}};
      }
      std::lock_guard lock(mutex_);
      panelsBusy_ = false;
      appliedPanelEvent_ = event.number;
      panelsShown_ = std::move(panels);
      panelMessage_ = message;
      panelMessageFor_ = message.empty() ? json(nullptr) : event.element;
      publishLocked("panels", panelsJSONLocked());
    }
  }

  void thumbnail(std::uint64_t id, httplib::Response& response) {
    fs::path file;
    {
      std::lock_guard lock(mutex_);
      const PagePhoto* photo = photoLocked(id);
      if (photo == nullptr) return replyError(response, 404, "No such photo.");
      if (const auto cached = thumbnails_.find(id); cached != thumbnails_.end()) {
        return response.set_content(cached->second, "image/jpeg");
      }
      file = photo->file;
    }
    std::string bytes;
    try {
      // Two at a time: the machine's cores are for publishing too.
      rendering_.acquire();
      struct Release {
        std::counting_semaphore<2>& semaphore;
        ~Release() { semaphore.release(); }
      } release{rendering_};
      bytes = renderThumbnail(file, kThumbnailEdge);
    } catch (const RenderError& e) {
      return replyError(response, 422, e.what());
    }
    {
      std::lock_guard lock(mutex_);
      thumbnails_[id] = bytes;
    }
    response.set_content(std::move(bytes), "image/jpeg");
  }

  void upload(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
    const std::string name = safeFileName(platform::percentDecode(request.get_header_value("X-File-Name")));
    std::uint64_t slot = 0;
    {
      std::lock_guard lock(mutex_);
      slot = nextUpload_++;
    }
    const fs::path folder = uploads_.path() / std::to_string(slot);
    std::error_code error;
    fs::create_directory(folder, error);
    const fs::path file = folder / name;
    std::ofstream out(file, std::ios::binary);
    std::uint64_t size = 0;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, std::size_t length) {
      size += length;
      if (size > kMaxUpload) {
        tooLarge = true;
        return false;
      }
      out.write(data, static_cast<std::streamsize>(length));
      return static_cast<bool>(out);
    });
    out.close();
    if (!read || !out || size == 0) {
      fs::remove_all(folder, error);
      if (tooLarge) return replyError(response, 413, "The file is larger than 1 GB; that is no photo.");
      return replyError(response, 400, size == 0 ? "The file is empty." : "The file could not be received.");
    }
    std::lock_guard lock(mutex_);
    const PagePhoto& photo = addPhotoLocked(file, name);
    publishLocked("photo", photoJSON(photo));
    replyJSON(response, photoJSON(photo), 201);
  }

  void publish(const httplib::Request& request, httplib::Response& response) {
    const json asked = json::parse(request.body, nullptr, false);
    if (!asked.is_object() || !asked.contains("photos") || !asked["photos"].is_array() || asked["photos"].empty()) {
      return replyError(response, 400, "Choose the photos to publish.");
    }
    std::vector<std::uint64_t> ids;
    std::vector<std::string> files;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return replyError(response, 503, "plinthmark ui is stopping.");
      if (batchRunning_) return replyError(response, 409, "Photos are being published; wait for them to finish.");
      for (const auto& id : asked["photos"]) {
        const PagePhoto* photo = id.is_number_unsigned() ? photoLocked(id.get<std::uint64_t>()) : nullptr;
        if (photo == nullptr) return replyError(response, 400, "One of the photos is not on the page any more.");
        ids.push_back(photo->id);
        files.push_back(photo->file.string());
      }
      batchRunning_ = true;  // held while the plan is made, so that a second press waits its turn
    }
    std::shared_ptr<PreparedBatch> prepared;
    try {
      PublishRequest request;
      request.files = files;
      prepared = std::make_shared<PreparedBatch>(session_.prepareBatch(request));
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      batchRunning_ = false;
      return replyError(response, 422, e.what());
    }
    std::lock_guard lock(mutex_);
    if (batchThread_.joinable()) batchThread_.join();  // the last batch, long finished
    batchPhotos_ = ids;
    batchPublished_ = batchFailed_ = 0;
    stopBatch_.store(false);
    for (const auto id : ids) {
      PagePhoto* photo = photoLocked(id);
      photo->state = "waiting";
      photo->detail.clear();
      photo->url.clear();
      photo->warning.clear();
      publishLocked("photo", photoJSON(*photo));
    }
    publishLocked("batch", batchJSONLocked());
    batchThread_ = std::thread([this, prepared]() mutable {
      try {
        PublishBatch batch(session_.bundle().publishing(), std::move(prepared->plan), prepared->batch->files(),
                           options_.jobs, *this, prepared->batch.get());
        batch.run(stopBatch_);
        prepared->batch->finish();
      } catch (const std::exception& e) {
        terminal_.presentAlert("Plinthmark", e.what(), COAlertStyle::critical);
      }
      std::lock_guard lock(mutex_);
      batchRunning_ = false;
      publishLocked("batch", batchJSONLocked());
    });
    replyJSON(response, {{"started", true}, {"photos", ids.size()}}, 202);
  }

  HostSession& session_;
  AlertPresenter& terminal_;
  const UIOptions& options_;
  PagePanels panelSource_;
  EventLog events_{kEventsKept, kMaxStreams};
  TempFolder uploads_;
  std::counting_semaphore<2> rendering_{2};

  std::mutex mutex_;  // guards everything below; events are published with it held
  std::condition_variable changed_;
  bool closing_ = false;
  std::vector<PagePhoto> photos_;
  std::uint64_t nextPhoto_ = 1;
  std::uint64_t nextUpload_ = 1;
  std::map<std::uint64_t, std::string> thumbnails_;
  json panelsShown_;  // as the plug-in last drew them
  std::string panelMessage_;
  json panelMessageFor_;  // {"scope", "id"} of the element the message is about, or null
  bool panelsBusy_ = false;
  struct PanelEvent {
    std::uint64_t number = 0;
    std::function<void()> apply;  // none: only draw the panels
    json element;                 // {"scope", "id"} of the element edited, or null
  };
  std::deque<PanelEvent> panelQueue_;
  std::uint64_t lastQueuedPanelEvent_ = 0;
  std::uint64_t appliedPanelEvent_ = 0;
  std::thread panelWorker_;
  std::vector<json> alerts_;
  std::set<std::uint64_t> dismissed_;
  std::uint64_t nextAlert_ = 1;
  bool batchRunning_ = false;
  std::vector<std::uint64_t> batchPhotos_;
  std::size_t batchPublished_ = 0;
  std::size_t batchFailed_ = 0;
  std::atomic<bool> stopBatch_{false};
  std::thread batchThread_;
};

// A private file that sends the browser on to the one-time address, so that the secret never
// appears on a command line (the browser's), which every user of the machine can read.
fs::path writeOpener(const fs::path& folder, const std::string& address) {
  const fs::path file = folder / "open.html";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw HostError("Cannot write the page's opener in " + folder.string() + ".");
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
      "\"><title>Plinthmark</title></head><body><p><a href=\"" + address + "\">Open Plinthmark</a></p></body></html>\n";
  const bool written = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
  ::close(fd);
  if (!written) throw HostError("Cannot write the page's opener in " + folder.string() + ".");
  return file;
}

}  // namespace

std::vector<fs::path> photosNamed(const std::vector<std::string>& inputs) {
  std::vector<fs::path> photos;
  for (const auto& input : inputs) {
    std::error_code error;
    const fs::path path = fs::absolute(input, error);
    if (fs::is_directory(path, error)) {
      std::vector<fs::path> inFolder;
      for (const auto& entry : fs::directory_iterator(path, error)) {
        if (entry.is_regular_file(error) && isPhotoName(entry.path())) inFolder.push_back(entry.path());
      }
      std::sort(inFolder.begin(), inFolder.end());
      photos.insert(photos.end(), inFolder.begin(), inFolder.end());
    } else if (fs::is_regular_file(path, error)) {
      photos.push_back(path);
    } else {
      throw HostError("No such photo or folder: " + input, kExitUsage);
    }
  }
  return photos;
}

int runUI(HostSession& host, MainLoop& loop, AlertPresenter& terminal, const UIOptions& options,
          const std::atomic<bool>& stop) {
  PageSession session(host, terminal, options);
  PageServer server(session.events(), [&] { return session.snapshot(); });
  session.addRoutes(server.server());
  server.start();
  loop.setAlertPresenter(session);

  TempFolder opener;
  const std::string address = server.guard().openAddress();
  std::optional<pid_t> browser;
  if (options.openBrowser) browser = platform::browser::start("file://" + writeOpener(opener.path(), address).string());
  std::printf(
      "Plinthmark is %s at http://127.0.0.1:%d/\nIf it does not open, go to this address (once): %s\n"
      "Close the page or press Ctrl-C to stop.\n",
      browser ? "opening in your browser" : "ready", server.port(), address.c_str());
  std::fflush(stdout);

  // Serves until the page has been gone for `linger` with nothing in progress, or Ctrl-C.
  EventLog& events = session.events();
  bool seen = false;
  auto goneSince = std::chrono::steady_clock::now();
  while (!stop.load()) {
    const std::size_t open = events.openStreams();
    events.waitForStreams(open, std::chrono::milliseconds(500));
    if (browser && ::waitpid(*browser, nullptr, WNOHANG) != 0) browser.reset();
    const auto now = std::chrono::steady_clock::now();
    if (events.openStreams() > 0 || session.busy()) {
      seen = seen || events.openStreams() > 0;
      goneSince = now;
    } else if (seen && now - goneSince >= options.linger) {
      break;
    }
  }
  loop.setAlertPresenter(terminal);
  // The server first: with no page left, an alert still waiting returns and the batch can end.
  server.stop();
  session.shutdown();
  return kExitOK;
}

}  // namespace host
