#include "host/cli/cli.h"

#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "common/scope_guard.h"
#include "common/version.h"
#include "common/xdg.h"
#include "host/cli/batches_command.h"
#include "host/cli/commands.h"
#include "host/cli/completion.h"
#include "host/cli/console.h"
#include "host/cli/publish_command.h"
#include "host/cli/signals.h"
#include "host/cli/watch_command.h"
#include "host/core/action_store.h"
#include "host/core/bundle_loader.h"
#include "host/core/host_error.h"
#include "host/core/main_loop.h"
#include "host/core/memory_tuning.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"
#include "host/session/host_session.h"
#include "host/session/portfolio_cache.h"
#include "host/session/page_options.h"
#include "host/watch/watch_policy.h"

namespace host {
namespace {

std::atomic<bool> stopRequested{false};

constexpr const char* kUIProgram = "plinthmark-ui";

// Replaces this process with plinthmark-ui, beside this program, given the same arguments; returns
// only when that fails. Done before anything here is set up, so that nothing is left to undo.
int handOverUI(char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path program = (error ? std::filesystem::path() : self.parent_path()) / kUIProgram;
  ::execv(program.c_str(), argv);
  const int cause = errno;
  std::fprintf(stderr,
               "plinthmark: the page needs %s, which could not be started (%s): it belongs beside plinthmark.\n",
               visible(program.string()).c_str(), std::strerror(cause));
  return kExitFailed;
}

// A secret comes from standard input only: from a terminal it is typed without echo.
std::optional<std::string> readToken(const Terminal& terminal) {
  std::string token;
  if (terminal.inputIsTerminal) {
    std::fputs("Personal access token (empty removes it): ", stderr);
    std::fflush(stderr);
    termios saved{};
    const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, token);
    if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  } else {
    constexpr std::size_t kLimit = 64 * 1024;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        throw HostError("Cannot read the token from standard input.");
      }
      token.append(buffer, static_cast<std::size_t>(n));
      if (token.size() > kLimit) throw HostError("Standard input holds far more than a token.");
    }
  }
  // Cleaned and checked by the host session, as a token typed on the page is.
  return token;
}

// The private log file: $XDG_STATE_HOME/plinthmark/plinthmark.log, or under ~/.local/state.
std::string logFile() {
  const auto state = common::xdg::base(common::xdg::Kind::state);
  return state ? (*state / "plinthmark" / "plinthmark.log").string() : "";
}

// Whether the words before the command ask for JSON: usage errors are then reported as JSON too,
// though the command line could not be parsed.
bool asksForJSON(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

constexpr const char* kGlobalOptions =
    "Global options, before the command: --json (one JSON document on standard output), --plugin DIR (the "
    "plug-in bundle to load), -v/--verbose (diagnostic records on standard error too).";

// The cores this process may run on (its affinity, as taskset or a container sets it), at least 1:
// rendering is bound by them, and more workers than cores only cost memory.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 32);
}

// --poll's seconds between scans (none given: the default); none when they are not a number in range.
constexpr const char* kRawHelp =
    "preview: the camera's own JPEG inside the raw file, when it is as large as the rendering (fast, the look the "
    "camera showed); develop: the sensor's data, demosaiced with the camera's white balance";
constexpr const char* kMetadataHelp =
    "authorship: creator, copyright, credit, caption, title, keywords and capture date, no place or camera serial; "
    "all: everything but the thumbnail and maker notes, the place included; none: nothing";

// --raw and --metadata, for a run only: publish, watch and the page take them alike.
void addRenderingOptions(CLI::App& command, std::string& raw, std::string& metadata) {
  command
      .add_option("--raw", raw,
                  std::string("How raw files are rendered, for this run (default: as set with plinthmark set raw, "
                              "else preview). ") +
                      kRawHelp)
      ->check(CLI::IsMember({"preview", "develop"}))
      ->type_name("MODE");
  command
      .add_option("--metadata", metadata,
                  std::string("Which metadata a published photo keeps, for this run (default: as set with plinthmark "
                              "set metadata, else authorship). ") +
                      kMetadataHelp)
      ->check(CLI::IsMember({"authorship", "all", "none"}))
      ->type_name("POLICY");
}

void readRenderingOptions(const CLI::App& command, const std::string& raw, const std::string& metadata,
                          std::optional<RawRendering>& rawChoice, std::optional<MetadataPolicy>& metadataChoice) {
  if (command.count("--raw") > 0) rawChoice = rawRenderingNamed(raw);
  if (command.count("--metadata") > 0) metadataChoice = metadataPolicyNamed(metadata);
}

std::optional<double> pollInterval(const std::string& given) {
  char* end = nullptr;
  const double every = given.empty() ? kDefaultScanSeconds : std::strtod(given.c_str(), &end);
  if ((end != nullptr && *end != '\0') || !(every >= 0.05 && every <= 3600)) return std::nullopt;
  return every;
}

// The options that more than one command takes, each defined here once. `lead` says when an option
// applies ("With --watch: "), so that a command where it is secondary says so in its help.
std::string helpText(std::string_view lead, std::string_view text) {
  if (lead.empty()) return std::string(text);
  std::string out = std::string(lead) + std::string(text);
  out[lead.size()] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[lead.size()])));
  return out;
}

void addJobs(CLI::App& command, int& jobs) {
  command.add_option("--jobs", jobs, "Photos published at a time (default: the cores this process may use)")
      ->check(CLI::Range(1, 32))
      ->capture_default_str();
}

void addAsIs(CLI::App& command, bool& asIs) {
  command.add_flag("--as-is", asIs, "Publish JPEG files unchanged instead of rendering them");
}

// For tests and benchmarks that cannot wait for real back-off: the ceiling of the first wait.
void addRetryWait(CLI::App& command, double& firstWait) {
  command.add_option("--retry-wait", firstWait)->check(CLI::Range(0.0, 60.0))->group("");
}

// How a watch finds and takes its photos, as given to `watch` or to `ui --watch`.
struct WatchFlags {
  bool recursive = false;
  bool newOnly = false;
  std::string pollSeconds;
  double settle = kDefaultSettleSeconds;
};

void addWatchFlags(CLI::App& command, WatchFlags& flags, std::string_view lead) {
  command.add_flag("--recursive", flags.recursive, helpText(lead, "Watch the folders' subfolders too"));
  command.add_flag("--new-only", flags.newOnly,
                   helpText(lead, "Leave the photos that were in the folders before they were first watched"));
  command
      .add_option("--poll", flags.pollSeconds,
                  helpText(lead,
                           "Scan the folders every SECONDS (default 2) instead of asking the system to tell of "
                           "changes; network file systems are always scanned"))
      ->expected(0, 1)
      ->type_name("[SECONDS]");
  command
      .add_option("--settle", flags.settle,
                  helpText(lead, "Seconds a closed file must stay unchanged before it is published"))
      ->check(CLI::Range(0.05, 600.0))
      ->capture_default_str();
}

// The IDs of the batches kept in the journal folder, newest first; none when there is no such folder.
std::vector<std::string> batchIDs() {
  std::vector<std::string> ids;
  try {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(BatchJournal::standardFolder(), error)) {
      if (entry.path().extension() != ".sqlite3") continue;
      const std::string id = entry.path().stem().string();
      if (BatchJournal::validID(id)) ids.push_back(id);
    }
  } catch (const std::exception&) {
    // No home and no XDG_STATE_HOME: no batches to offer.
  }
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

// Usage lines that leave out what --help leaves out: a hidden argument (a token caught on the command
// line only to be refused) is no part of how a command is used.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* option) { return option->nonpositional(); }).empty()) {
      usage += " [OPTIONS]";
    }
    for (const CLI::Option* positional : app->get_options(
             [](const CLI::Option* option) { return option->get_positional() && !option->get_group().empty(); })) {
      usage += " " + make_option_usage(positional);
    }
    if (!app->get_subcommands([](const CLI::App* command) { return !command->get_disabled(); }).empty()) {
      usage += app->get_require_subcommand_min() == 0 ? " [SUBCOMMAND]" : " SUBCOMMAND";
    }
    return usage + "\n";
  }
};

}  // namespace

int hostMain(int argc, char** argv, UIRunner runUI) {
  CLI::App app("Publishes photos to Plinthmark through its plug-in, as the photo application would.", "plinthmark");
  app.formatter(std::make_shared<Formatter>());
  app.require_subcommand(1);
  app.fallthrough();
  bool json = false;
  bool verbose = false;
  std::string pluginDir;
  app.add_flag("--json", json, "Print one JSON document on standard output instead of text");
  app.add_option("--plugin", pluginDir,
                 "The plug-in bundle to load (default: Plinthmark.plugin beside this program, or in ../lib/plinthmark/ "
                 "when installed)")
      ->type_name("DIR");
  app.set_version_flag("-V,--version", std::string("plinthmark ") + common::version(), "Print the version and exit");
  app.add_flag("-v,--verbose", verbose,
               "Also print every diagnostic record on standard error (they always go to the system log and to " +
                   logFile() + ")");

  auto* status = app.add_subcommand("status", "Connection status, base URL, whether a token is stored");
  auto* connect = app.add_subcommand("connect", "Sign in to Plinthmark in the browser");
  auto* disconnect = app.add_subcommand("disconnect", "Sign out and forget the tokens");
  auto* set = app.add_subcommand("set", "Change an account setting");
  set->require_subcommand(1);
  std::string baseURL;
  auto* setBaseURL = set->add_subcommand("base-url", "The service's address");
  setBaseURL->add_option("URL", baseURL, "The base URL")->required();
  std::vector<std::string> tokenArguments;
  auto* setToken = set->add_subcommand(
      "token", "The personal access token, read from standard input (never from the command line); empty removes it");
  // Caught only to be refused: a token on the command line is visible to every user of the machine.
  setToken->add_option("TOKEN", tokenArguments)->group("");
  std::string rawChoice;
  auto* setRaw = set->add_subcommand("raw", "How raw files are rendered, from now on (preview or develop)");
  setRaw->add_option("MODE", rawChoice, kRawHelp)->required()->check(CLI::IsMember({"preview", "develop"}));
  std::string metadataChoice;
  auto* setMetadata =
      set->add_subcommand("metadata", "Which of a photo's metadata is published, from now on (authorship, all, none)");
  setMetadata->add_option("POLICY", metadataChoice, kMetadataHelp)
      ->required()
      ->check(CLI::IsMember({"authorship", "all", "none"}));
  auto* portfolios = app.add_subcommand("portfolios", "Your portfolios, the chosen one marked");
  std::string portfolioID;
  auto* use = app.add_subcommand("use", "Choose the portfolio to publish to");
  use->add_option("PORTFOLIO_ID", portfolioID, "The portfolio's identifier")->required();
  PublishOptions publishOptions;
  std::string portfolioOverride;
  auto* publish = app.add_subcommand("publish", "Render and publish photos");
  publish->add_option("--portfolio", portfolioOverride, "Publish to this portfolio, for this run only")
      ->type_name("PORTFOLIO_ID");
  publishOptions.jobs = usableCores();
  addJobs(*publish, publishOptions.jobs);
  addAsIs(*publish, publishOptions.asIs);
  std::string publishRaw, publishMetadata;
  addRenderingOptions(*publish, publishRaw, publishMetadata);
  publish
      ->add_option("--retries", publishOptions.retries.retries,
                   "Publish a photo again up to N times after a failure worth publishing again (0: never)")
      ->check(CLI::Range(0, 20))
      ->capture_default_str();
  addRetryWait(*publish, publishOptions.retries.firstWait);
  std::string resumeID;
  publish
      ->add_option("--resume", resumeID,
                   "Continue the newest unfinished batch, or the batch ID (plinthmark batches lists them)")
      ->expected(0, 1)
      ->type_name("[BATCH_ID]");
  publish->add_flag("--failed", publishOptions.resendFailed,
                    "With --resume: also send again the photos that failed for what the file is (empty, too large, "
                    "not a photo)");
  publish->add_option("FILE", publishOptions.files, "Photos to publish");
  auto* batches = app.add_subcommand("batches", "Batches published lately, with what is left of each");
  WatchOptions watchOptions;
  std::string watchPortfolio;
  WatchFlags watchFlags;
  auto* watch = app.add_subcommand("watch", "Publish the photos that arrive in folders, until Ctrl-C");
  watch->add_option("FOLDER", watchOptions.folders, "Folders to watch")->required();
  watch->add_option("--portfolio", watchPortfolio, "Publish to this portfolio, for this watch only")
      ->type_name("PORTFOLIO_ID");
  watchOptions.jobs = publishOptions.jobs;
  addJobs(*watch, watchOptions.jobs);
  addAsIs(*watch, watchOptions.asIs);
  std::string watchRaw, watchMetadata;
  addRenderingOptions(*watch, watchRaw, watchMetadata);
  addWatchFlags(*watch, watchFlags, "");
  addRetryWait(*watch, watchOptions.retries.firstWait);
  UIOptions uiOptions;
  uiOptions.jobs = publishOptions.jobs;
  int lingerSeconds = static_cast<int>(uiOptions.linger.count());
  bool noBrowser = false;
  auto* ui = app.add_subcommand("ui", "Choose photos and publish them on a page in your browser");
  ui->add_option("PHOTO", uiOptions.inputs, "Photos, or folders of photos, to show on the page");
  addJobs(*ui, uiOptions.jobs);
  ui->add_flag("--no-browser", noBrowser, "Only print the page's address; open no browser");
  std::string uiRaw, uiMetadata;
  addRenderingOptions(*ui, uiRaw, uiMetadata);
  std::vector<std::string> uiWatchFolders;
  WatchFlags uiWatchFlags;
  ui->add_option("--watch", uiWatchFolders,
                 "Also publish the photos that arrive in this folder, shown on the page, until stopped there or "
                 "with Ctrl-C (repeat for more folders)")
      ->type_name("FOLDER")
      ->allow_extra_args(false);
  addWatchFlags(*ui, uiWatchFlags, "With --watch: ");
  addRetryWait(*ui, uiOptions.watch.retries.firstWait);
  ui->add_option("--watch-cards", uiOptions.watchedCardsKept)->check(CLI::Range(1, 100000))->group("");
  ui->add_option("--linger", lingerSeconds, "Seconds to go on serving once the page is closed")
      ->check(CLI::Range(0, 86400))
      ->capture_default_str();
  ui->add_option("--max-dropped", uiOptions.maxDropped,
                 "How much the photos dropped on the page may take in all, e.g. 500MB or 8GB (default: 4GB)")
      ->transform(CLI::AsSizeValue(false));
  auto* versionCommand = app.add_subcommand("version", "The version of plinthmark");
  // Asked by the completion scripts on Tab, never by a user: the values they offer, one a line, each
  // with what it is after a tab. Nothing is loaded and no service is asked.
  auto* complete = app.add_subcommand("complete")->group("");
  complete->require_subcommand(1);
  auto* completePortfolios = complete->add_subcommand("portfolios");
  auto* completeBatches = complete->add_subcommand("batches");
  auto* completion = app.add_subcommand("completion",
                                        "Print a script that makes the shell complete plinthmark's "
                                        "commands and options (plinthmark completion bash > FILE)");
  completion->require_subcommand(1);
  const std::pair<Shell, CLI::App*> shells[] = {
      {Shell::bash, completion->add_subcommand("bash",
                                               "For bash (its place: "
                                               "~/.local/share/bash-completion/completions/plinthmark)")},
      {Shell::zsh, completion->add_subcommand("zsh", "For zsh (its place: a folder of $fpath, as _plinthmark)")},
      {Shell::fish,
       completion->add_subcommand("fish", "For fish (its place: ~/.config/fish/completions/plinthmark.fish)")},
  };
  for (auto* command :
       {status, connect, disconnect, set, setBaseURL, setToken, portfolios, use, publish, batches, watch, ui}) {
    command->fallthrough();
    command->footer(kGlobalOptions);
  }

  const auto usageError = [&](const std::string& message) {
    if (asksForJSON(argc, argv)) {
      std::fputs(
          (nlohmann::json{{"error", message}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
              .c_str(),
          stdout);
    } else {
      std::fprintf(stderr, "plinthmark: %s\n", visible(message).c_str());
    }
    return kExitUsage;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e) == 0 ? kExitOK : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e) == 0 ? kExitOK : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e) == 0 ? kExitOK : kExitUsage;
  } catch (const CLI::ParseError& e) {
    // A word where a command belongs that is no command: say so, and what the commands are.
    const auto extras = app.remaining();
    if (app.get_subcommands().empty() && !extras.empty() && !extras.front().starts_with("-")) {
      std::string commands;
      for (const auto* command : app.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); }))
        commands += (commands.empty() ? "" : ", ") + command->get_name();
      return usageError("unknown command '" + extras.front() + "'; the commands are " + commands + ".");
    }
    if (app.get_subcommands().empty() && extras.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        !asksForJSON(argc, argv)) {
      std::fputs(app.help().c_str(), stderr);
    }
    return usageError(e.what());
  }
  if (completePortfolios->parsed()) {
    for (const auto& portfolio : portfolio_cache::recent()) std::printf("%s\t%s\n", portfolio.id.c_str(), portfolio.title.c_str());
    return std::fflush(stdout) == 0 ? kExitOK : kExitFailed;
  }
  if (completeBatches->parsed()) {
    for (const auto& id : batchIDs()) std::printf("%s\n", id.c_str());
    return std::fflush(stdout) == 0 ? kExitOK : kExitFailed;
  }
  if (versionCommand->parsed()) {
    const std::string text = json ? nlohmann::json{{"program", "plinthmark"}, {"version", common::version()}}.dump(2)
                                  : std::string("plinthmark ") + common::version();
    std::fputs((text + "\n").c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitOK : kExitFailed;
  }
  for (const auto& [shell, command] : shells) {
    if (command->parsed()) {
      std::fputs(completionScript(app.get_name(), completionNodes(app), shell).c_str(), stdout);
      return std::fflush(stdout) == 0 ? kExitOK : kExitFailed;
    }
  }
  if (setToken->parsed() && !tokenArguments.empty()) {
    return usageError(
        "a token is never taken from the command line, where other users can see it; give it on standard input: "
        "plinthmark set token < FILE");
  }
  if (publish->parsed() && publish->count("--portfolio") > 0) publishOptions.portfolio = portfolioOverride;
  if (publish->parsed())
    readRenderingOptions(*publish, publishRaw, publishMetadata, publishOptions.raw, publishOptions.metadata);
  if (watch->parsed()) readRenderingOptions(*watch, watchRaw, watchMetadata, watchOptions.raw, watchOptions.metadata);
  if (ui->parsed()) {
    readRenderingOptions(*ui, uiRaw, uiMetadata, uiOptions.raw, uiOptions.metadata);
    uiOptions.watch.raw = uiOptions.raw;
    uiOptions.watch.metadata = uiOptions.metadata;
  }
  if (watch->parsed() && watch->count("--portfolio") > 0) watchOptions.portfolio = watchPortfolio;
  watchOptions.recursive = watchFlags.recursive;
  watchOptions.newOnly = watchFlags.newOnly;
  watchOptions.settle = watchFlags.settle;
  if (watch->parsed() && watch->count("--poll") > 0) {
    watchOptions.poll = pollInterval(watchFlags.pollSeconds);
    if (!watchOptions.poll) return usageError("--poll takes the seconds between scans, from 0.05 to 3600.");
  }
  if (ui->parsed()) {
    if (uiWatchFolders.empty() &&
        (uiWatchFlags.recursive || uiWatchFlags.newOnly || ui->count("--poll") > 0 || ui->count("--settle") > 0 ||
         ui->count("--retry-wait") > 0 || ui->count("--watch-cards") > 0)) {
      return usageError("--recursive, --new-only, --poll and --settle go with --watch FOLDER.");
    }
    for (const auto& folder : uiWatchFolders) uiOptions.watch.folders.emplace_back(folder);
    uiOptions.watch.depth = uiWatchFlags.recursive ? Depth::recursive : Depth::folder;
    uiOptions.watch.existing = uiWatchFlags.newOnly ? Existing::leave : Existing::publish;
    uiOptions.watch.settle = uiWatchFlags.settle;
    if (ui->count("--poll") > 0) {
      const std::optional<double> every = pollInterval(uiWatchFlags.pollSeconds);
      if (!every) return usageError("--poll takes the seconds between scans, from 0.05 to 3600.");
      uiOptions.watch.watching = Watching::scanning;
      uiOptions.watch.scanInterval = *every;
    }
  }
  if (publish->parsed() && publish->count("--resume") > 0) {
    publishOptions.resuming = true;
    publishOptions.resume = resumeID;
  }
  uiOptions.openBrowser = !noBrowser;
  uiOptions.linger = std::chrono::seconds(lingerSeconds);
  if (ui->parsed() && runUI == nullptr) return handOverUI(argv);

  const Output output = json ? Output::json : Output::text;
  ::signal(SIGPIPE, SIG_IGN);
  // The plug-in keeps its preferences in the domain of the application that loads it.
  ::setenv("PLINTHMARK_PREFERENCES_DOMAIN", "plinthmark", 1);

  const Terminal terminal = Terminal::detect();
  // Lives as long as the process: the plug-in may ask for the main thread from its own threads.
  static Console console(terminal, stderr);
  static MainLoop loop(console);
  COHostServices::setCurrent(&loop);

  // The diagnostic log goes to the system log and the private file; the terminal sees it only when
  // asked, and then through the console, which keeps it clear of the progress block.
  ::setenv("PLINTHMARK_LOG_FILE", logFile().c_str(), 1);
  ::setenv("PLINTHMARK_LOG_ECHO_FD", std::to_string(verbose ? console.echoRecords() : -1).c_str(), 1);
  const common::ScopeGuard stopEcho([&] { console.stopEchoingRecords(); });

  const auto report = [&](const std::string& message, int exitStatus, Remedy remedy = Remedy::none) {
    const std::string hint = hintFor(remedy);
    if (output == Output::json) {
      nlohmann::json document{{"error", message}};
      if (!hint.empty()) document["hint"] = hint;
      std::fputs((document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    } else {
      if (message != console.lastAlert()) console.note("plinthmark: " + visible(message));
      if (!hint.empty()) console.note(hint);
    }
    return exitStatus;
  };

  // Read before anything is loaded, so that the plug-in is never asked to do half of a change.
  std::optional<std::string> token;
  if (setToken->parsed()) {
    try {
      token = readToken(terminal);
    } catch (const HostError& e) {
      return report(e.what(), e.exitStatus());
    }
  }

  std::unique_ptr<PluginBundle> bundle;
  try {
    ActionStore store = ActionStore::standard();
    bundle = PluginBundle::load(pluginDir.empty() ? PluginBundle::besideProgram() : std::filesystem::path(pluginDir));
    HostSession session(*bundle, std::move(store), common::Clock::system());
    Commands commands(session, console, output);
    return loop.run([&]() -> int {
      if (status->parsed()) return commands.status();
      if (connect->parsed()) return commands.connect();
      if (disconnect->parsed()) return commands.disconnect();
      if (setBaseURL->parsed()) return commands.setBaseURL(baseURL);
      if (setToken->parsed()) return commands.setToken(token);
      if (portfolios->parsed()) return commands.portfolios();
      if (use->parsed()) return commands.use(portfolioID);
      if (setRaw->parsed() || setMetadata->parsed()) {
        RenderChoices choices = session.renderChoices();
        if (setRaw->parsed()) choices.raw = *rawRenderingNamed(rawChoice);
        if (setMetadata->parsed()) choices.metadata = *metadataPolicyNamed(metadataChoice);
        return commands.setRendering(choices);
      }
      if (batches->parsed()) return listBatches(console, output);
      if (publish->parsed()) {
        SignalWatch signals(console, stopRequested);
        tuneMemoryFor(Workload::batch);
        return publishPhotos(session, console, output, publishOptions, stopRequested);
      }
      if (watch->parsed()) {
        // A service manager stops a watch with SIGTERM: the photos in progress finish first.
        SignalWatch signals(console, stopRequested, OnTerm::stop);
        tuneMemoryFor(Workload::watch);
        return watchFolders(session, console, output, watchOptions, stopRequested);
      }
      if (ui->parsed() && runUI != nullptr) {
        SignalWatch signals(console, stopRequested);
        tuneMemoryFor(uiOptions.watch.folders.empty() ? Workload::batch : Workload::watch);
        return runUI(session, loop, console, uiOptions, stopRequested);
      }
      throw HostError("Name a command; plinthmark --help lists them.", kExitUsage);
    });
  } catch (const HostError& e) {
    return report(e.what(), e.exitStatus(), e.remedy());
  } catch (const std::exception& e) {
    return report(e.what(), kExitFailed);
  }
}

}  // namespace host
