#include "host/page/ui.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/atomic_file.h"
#include "common/scope_guard.h"
#include "host/core/action_store.h"
#include "host/core/host_error.h"
#include "host/core/temp_folder.h"
#include "host/page/linger.h"
#include "host/page/page_server.h"
#include "host/page/page_session.h"
#include "host/page/page_watch.h"
#include "host/page/running_page.h"
#include "host/render/photo_names.h"
#include "host/session/face_words.h"
#include "platform/browser.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

bool isPhotoName(const fs::path& path) {
  static const char* const kExtensions[] = {".jpg",  ".jpeg", ".png",  ".tif", ".tiff", ".webp",
                                            ".heic", ".heif", ".avif", ".gif", ".jp2",  ".jxl"};
  const std::string extension = lowerExtension(path);
  return isRawName(path) ||
         std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

// A private file that sends the browser on to a one-time address, so that the secret never appears
// on a command line (the browser's), which every user of the machine can read.
fs::path writeOpener(const fs::path& folder, const std::string& address) {
  static std::atomic<unsigned> written{0};
  const fs::path file = folder / ("open-" + std::to_string(++written) + ".html");
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
      "\"><title>Plinthmark</title></head><body><p><a href=\"" + address + "\">Open Plinthmark</a></p></body></html>\n";
  common::AtomicWriteOptions options;
  options.mode = 0600;
  options.syncFolder = common::SyncFolder::no;  // read at once, and never after a restart
  if (common::writeAtomically(file, html, options)) {
    throw HostError("Cannot write the page's opener in " + folder.string() + ".");
  }
  return file;
}

std::string origin(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Where to go if the browser does not show the page. The one-time address is a secret: printed only
// to a terminal, or when the user asked for it instead of a browser. Started from a menu, standard
// output is the session's log, which others may read; there the private opener file is named.
std::string wayIn(const std::string& address, const std::string& opener, bool browserStarted) {
  if (!browserStarted || opener.empty() || ::isatty(STDOUT_FILENO) == 1) {
    return "this address (it lets one tab in, once): " + address;
  }
  return "the file " + opener + " (it lets one tab in, once)";
}

// Run again while a page is served: the running one hands out a fresh one-time address, and takes
// the photos named here.
int openRunningPage(const MeetingPlace& place, const std::vector<fs::path>& named, const UIOptions& options,
                    common::Clock& clock) {
  json photos = json::array();
  for (const auto& file : named) photos.push_back(file.string());
  const json reply = askRunningPage(place, {{"photos", std::move(photos)}}, clock);
  const std::string address = reply.value("address", "");
  const std::string opener = reply.value("opener", "");
  const std::size_t added = reply.value("added", std::size_t{0});
  if (address.empty()) throw HostError("The running plinthmark ui gave no address.");
  std::optional<pid_t> browser;
  if (options.openBrowser && !opener.empty()) browser = platform::browser::start("file://" + opener);
  std::printf("plinthmark ui is running already, at %s\n%s %s\n", reply.value("page", "").c_str(),
              browser ? "Opening it in your browser with" : "Open it with",
              wayIn(address, opener, browser.has_value()).c_str());
  if (added > 0) std::printf("%zu %s joined it.\n", added, added == 1 ? "photo" : "photos");
  std::fflush(stdout);
  // Reaped, so that no zombie is left for the terminal; the browser itself goes on.
  if (browser) ::waitpid(*browser, nullptr, 0);
  return kExitOK;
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

namespace {

// Where other runs find this page, unless another page is there first.
struct HandOver {
  std::optional<MeetingPlace> place;
  std::unique_ptr<PageHandOver> taken;  // none: this page will not be found
  bool anotherRuns = false;
};

HandOver takeHandOver(common::Clock& clock) {
  HandOver handOver;
  try {
    handOver.place = meetingPlace(hostPreferencesFolder());
  } catch (const HostError&) {
    // No home folder: no place to meet, and no page to find.
    return handOver;
  }
  try {
    handOver.taken = PageHandOver::take(*handOver.place, clock);
    handOver.anotherRuns = !handOver.taken;
  } catch (const HostError& e) {
    std::fprintf(stderr, "plinthmark: %s A second plinthmark ui will not find this one.\n", e.what());
  }
  return handOver;
}

// The page, served: its controllers, its server on a port of its own, and the private files that
// open its one-time addresses.
class ServedPage {
 public:
  ServedPage(HostSession& host, AlertPresenter& terminal, const UIOptions& options)
      : session(host, terminal, options),
        server(
            session.events(), [this] { return session.snapshot(); }, pageLimits(), host.clock()) {
    session.addRoutes(server);
    server.start();
  }
  ~ServedPage() {
    // Stops answering other runs before what it answers with goes.
    handOver_.reset();
  }

  // Other runs are answered from now on: the photos they name join the page, and they are given a
  // fresh way in.
  void answer(std::unique_ptr<PageHandOver> handOver) {
    handOver_ = std::move(handOver);
    if (!handOver_) return;
    handOver_->serve([this](const json& request) {
      std::vector<fs::path> photos;
      if (request.contains("photos") && request["photos"].is_array()) {
        for (const auto& each : request["photos"]) {
          if (each.is_string()) photos.emplace_back(each.get<std::string>());
        }
      }
      const std::size_t added = session.addNamed(photos);
      const std::string address = server.guard().openAddress();
      return json{{"page", origin(server.port())},
                  {"address", address},
                  {"opener", writeOpener(openers.path(), address).string()},
                  {"added", added}};
    });
  }
  void stopAnswering() { handOver_.reset(); }

  PageSession session;
  PageServer server;
  TempFolder openers;

 private:
  std::unique_ptr<PageHandOver> handOver_;
};

// Says where the page is and opens it in the browser, if asked; gives the browser's process, if one
// started.
std::optional<pid_t> announce(ServedPage& page, const UIOptions& options, bool watching) {
  const std::string address = page.server.guard().openAddress();
  std::optional<pid_t> browser;
  std::string opener;
  if (options.openBrowser) {
    opener = writeOpener(page.openers.path(), address).string();
    browser = platform::browser::start("file://" + opener);
  }
  std::printf(
      "Plinthmark is %s at %s\nIf it does not open, go to %s\n"
      "%s; run plinthmark ui again for a fresh address.\n",
      browser ? "opening in your browser" : "ready", origin(page.server.port()).c_str(),
      wayIn(address, opener, browser.has_value()).c_str(),
      watching ? "Press Ctrl-C to stop, or Stop watching on the page to end only the watch"
               : "Close the page or press Ctrl-C to stop");
  std::fflush(stdout);
  return browser;
}

// Serves until the page has been gone for the linger time with nothing in progress, or Ctrl-C.
// Started from a menu, nobody sees the address and nobody can press Ctrl-C: when the browser cannot
// show the page, the program says so and ends after the linger time unless a page comes after all.
// Gives whether it ended so, unseen.
bool serveWhileInUse(ServedPage& page, const std::optional<PageWatch>& watch, std::optional<pid_t> browser,
                     const UIOptions& options, common::Clock& clock, const std::atomic<bool>& stop) {
  const auto now = [&] {
    return Linger::Clock::time_point(
        std::chrono::duration_cast<Linger::Clock::duration>(std::chrono::duration<double>(clock.steadySeconds())));
  };
  Linger linger(options.linger, now());
  const auto browserFails = [&] {
    linger.browserFailed(now());
    std::fprintf(stderr,
                 "plinthmark: no browser could be started to show the page; open it as said above, or it stops in "
                 "%lld s.\n",
                 static_cast<long long>(options.linger.count()));
    std::fflush(stderr);
  };
  if (options.openBrowser && !browser) browserFails();

  EventLog& events = page.session.events();
  while (!stop.load()) {
    const std::size_t open = events.openStreams();
    events.waitForStreams(open, std::chrono::milliseconds(500));
    int status = 0;
    if (browser && ::waitpid(*browser, &status, WNOHANG) != 0) {
      // A launcher that found no browser (xdg-open without a desktop) fails; one that handed over succeeds.
      if (!linger.seen() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) browserFails();
      browser.reset();
    }
    const bool busy = page.session.busy() || (watch && watch->running());
    if (linger.ends(now(), events.openStreams() > 0, busy)) break;
  }
  return linger.browserHasFailed() && !linger.seen() && !stop.load();
}

}  // namespace

int runUI(HostSession& host, MainLoop& loop, AlertPresenter& terminal, const UIOptions& options,
          const std::atomic<bool>& stop) {
  const std::vector<fs::path> named = photosNamed(options.inputs);
  // One page for one set of preferences: a second run leads to the first.
  HandOver handOver = takeHandOver(host.clock());
  if (handOver.anotherRuns) {
    if (options.watch.folders.empty()) return openRunningPage(*handOver.place, named, options, host.clock());
    // A watch is its program's own: handed to the running page, the folders would quietly go unwatched.
    throw HostError(
        "plinthmark ui is running already and cannot take on folders to watch; stop it, then start plinthmark ui "
        "--watch again.");
  }

  ServedPage page(host, terminal, options);
  loop.setAlertPresenter(page.session);
  // However this ends, the loop's alerts go back to the terminal before the page goes.
  const common::ScopeGuard toTerminal([&] { loop.setAlertPresenter(terminal); });
  page.answer(std::move(handOver.taken));

  // Folders published as photos arrive, shown on the page; the program serves until the watch ends.
  std::optional<PageWatch> watch;
  if (!options.watch.folders.empty()) watch.emplace(host, page.session.watch(), options.watch);

  const std::optional<pid_t> browser = announce(page, options, watch.has_value());
  const bool unseen = serveWhileInUse(page, watch, browser, options, host.clock(), stop);
  page.stopAnswering();
  loop.setAlertPresenter(terminal);
  // The server first: every page hears that the program stops, and no request comes in while the
  // batch winds down.
  page.server.stop();
  if (watch) watch->stop();
  page.session.shutdown();
  // The page's own batches leave the status alone: their results are on the page. A watch is often
  // run where nobody looks at the page, so its end says how it went, on the terminal too, as
  // `plinthmark watch` says it.
  int status = unseen ? kExitFailed : kExitOK;
  if (watch) {
    std::printf("Watch stopped: %s.\n", watchCount(watch->outcome()).c_str());
    std::fflush(stdout);
    if (status == kExitOK) status = exitStatus(watch->outcome());
  }
  return status;
}

}  // namespace host
