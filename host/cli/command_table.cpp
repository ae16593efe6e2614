/*
 * Builds the table hostMain parses with. Each entry pairs the words that name a command with its
 * summary, how it is listed, and a Command object, or none for a group that only holds
 * subcommands. A Command is driven in order: define adds its options to a CLI::App, read turns
 * what was parsed into a request or a usage error, answer may give an exit status without loading
 * anything, beforeLoading runs before the plug-in is loaded, and run runs with it loaded.
 * namedCommand finds the command a command line names so that only that command need be defined.
 * The long-running commands share one stop flag with their signal watches.
 */
#include "host/cli/command_table.h"

#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <variant>

#include "common/version.h"
#include "host/cli/batches_command.h"
#include "host/cli/completion.h"
#include "host/cli/publish_command.h"
#include "host/cli/shared_options.h"
#include "host/cli/signals.h"
#include "host/cli/watch_command.h"
#include "host/core/host_error.h"
#include "host/core/memory_tuning.h"
#include "host/core/render_options.h"
#include "host/core/visible.h"
#include "host/journal/batch_journal.h"
#include "host/session/page_options.h"
#include "host/session/portfolio_cache.h"

namespace host {
namespace {

// One flag for the whole process, given to each SignalWatch and to the publish, watch and page
// runs; nothing here resets it.
std::atomic<bool> stopRequested{false};

constexpr const char* kUIProgram = "plinthmark-ui";

// Replaces this process with plinthmark-ui, beside this program, given the same arguments; returns
// only when that fails. Done before anything here is set up, so that nothing is left to undo.
int handOverUI(char** argv) {
  std::error_code error;
  // If the link cannot be read, the program is a bare relative name, which execv resolves against
  // the working directory because it does not search PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path program = (error ? std::filesystem::path() : self.parent_path()) / kUIProgram;
  ::execv(program.c_str(), argv);
  // errno is saved before fprintf and visible can change it.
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
    // When the terminal's attributes cannot be read, the token is read with echo left on.
    const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also discards input typed ahead of the prompt.
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    // One line, its newline dropped; end of input leaves the token empty, which the prompt says
    // removes it.
    std::getline(std::cin, token);
    if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the newline is written here.
    std::fputs("\n", stderr);
  } else {
    // Input that is not a terminal is taken whole, newlines included. Because the size is checked
    // after each append, up to one buffer past 65536 bytes is read before the refusal.
    constexpr std::size_t kLimit = 64 * 1024;
    char buffer[4096];
    ssize_t n = 0;
    // A read of 0 is the end of input.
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

// The IDs of the batches kept in the journal folder, newest first; none when there is no such folder.
std::vector<std::string> batchIDs() {
  std::vector<std::string> ids;
  try {
    std::error_code error;
    // With the error_code overload a missing folder gives an empty loop; standardFolder itself may
    // still throw, and the catch below takes that.
    for (const auto& entry : std::filesystem::directory_iterator(BatchJournal::standardFolder(), error)) {
      // Only files ending in .sqlite3 whose stem passes validID count; for example ID.sqlite3
      // yields ID.
      if (entry.path().extension() != ".sqlite3") continue;
      const std::string id = entry.path().stem().string();
      if (BatchJournal::validID(id)) ids.push_back(id);
    }
  } catch (const std::exception&) {
    // No home and no XDG_STATE_HOME: no batches to offer.
  }
  // Reverse iterators sort the IDs in descending string order.
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

// A command that asks the account one thing, with nothing to give it.
class AccountCommand final : public Command {
 public:
  // A member function of Commands, called on the loaded session's Commands when the command runs.
  explicit AccountCommand(int (Commands::*ask)()) : ask_(ask) {}
  void define(CLI::App&) override {}
  int run(Loaded& loaded) override { return (loaded.commands.*ask_)(); }

 private:
  int (Commands::*ask_)();
};

class SetBaseURL final : public Command {
 public:
  void define(CLI::App& command) override { command.add_option("URL", url_, "The base URL")->required(); }
  int run(Loaded& loaded) override { return loaded.commands.setBaseURL(url_); }

 private:
  std::string url_;
};

class SetToken final : public Command {
 public:
  void define(CLI::App& command) override {
    // Caught only to be refused: a token on the command line is visible to every user of the machine.
    command.add_option("TOKEN", arguments_)->group("");
  }
  // Any word given lands in arguments_ and becomes a usage error before anything is loaded. The
  // empty group keeps the argument out of the usage line and the help.
  std::optional<UsageError> read(const CLI::App&) override {
    if (arguments_.empty()) return std::nullopt;
    return UsageError{
        "a token is never taken from the command line, where other users can see it; give it on standard input: "
        "plinthmark set token < FILE"};
  }
  // Read after parsing and before the plug-in loads, so the prompt comes first; a HostError thrown
  // here is reported by runLoaded.
  void beforeLoading(const Terminal& terminal) override { token_ = readToken(terminal); }
  int run(Loaded& loaded) override { return loaded.commands.setToken(token_); }

 private:
  std::vector<std::string> arguments_;
  std::optional<std::string> token_;
};

// `set raw MODE` and `set metadata POLICY`: one of the choices every face renders by.
class SetRendering final : public Command {
 public:
  enum class Choice { raw, metadata };
  explicit SetRendering(Choice choice) : choice_(choice) {}
  void define(CLI::App& command) override {
    if (choice_ == Choice::raw) {
      command.add_option("MODE", name_, kRawHelp)->required()->check(CLI::IsMember(rawRenderingNames()));
    } else {
      command.add_option("POLICY", name_, kMetadataHelp)
          ->required()
          ->check(CLI::IsMember(metadataPolicyNames()));
    }
  }
  // The parser lets only the names through.
  std::optional<UsageError> read(const CLI::App&) override {
    // Exactly one of raw_ and metadata_ is set, according to choice_.
    if (choice_ == Choice::raw) {
      raw_ = rawRenderingNamed(name_);
    } else {
      metadata_ = metadataPolicyNamed(name_);
    }
    return std::nullopt;
  }
  int run(Loaded& loaded) override {
    // Starts from the session's current choices and overwrites only the one given, so set raw
    // leaves the metadata policy as it was.
    RenderChoices choices = loaded.session.renderChoices();
    if (raw_) choices.raw = *raw_;
    if (metadata_) choices.metadata = *metadata_;
    return loaded.commands.setRendering(choices);
  }

 private:
  Choice choice_;
  std::string name_;
  std::optional<RawRendering> raw_;
  std::optional<MetadataPolicy> metadata_;
};

class Use final : public Command {
 public:
  void define(CLI::App& command) override {
    command.add_option("PORTFOLIO_ID", portfolioID_, "The portfolio's identifier")->required();
  }
  int run(Loaded& loaded) override { return loaded.commands.use(portfolioID_); }

 private:
  std::string portfolioID_;
};

class Publish final : public Command {
 public:
  void define(CLI::App& command) override {
    addPortfolio(command, portfolio_, "run");
    // The default is set before the option is added, so it stands when --jobs is absent.
    flags_.jobs = usableCores();
    addJobs(command, flags_.jobs);
    addAsIs(command, flags_.asIs);
    rendering_.define(command);
    command
        .add_option("--retries", flags_.retries,
                    "Publish a photo again up to N times after a failure worth publishing again (0: never)")
        ->check(CLI::Range(0, 20))
        ->capture_default_str();
    addRetryWait(command, retryWait_);
    command
        .add_option("--resume", resume_,
                    "Continue the newest unfinished batch, or the batch ID (plinthmark batches lists them)")
        ->expected(0, 1)
        ->type_name("[BATCH_ID]");
    command.add_flag("--failed", flags_.failed,
                     "With --resume: also send again the photos that failed for what the file is (empty, too large, "
                     "not a photo)");
    // Read straight into the compact list, not into a vector of strings beside the parser's own copy:
    // typed as a list of strings would be, for the help and the completions.
    command
        .add_option(
            "FILE",
            [this](const CLI::results_t& files) {
              // Returning true tells the parser the values were accepted.
              flags_.files = NameList(files);
              return true;
            },
            "Photos to publish")
        ->type_name("TEXT")
        ->expected(1, -1)
        ->allow_extra_args();
  }
  std::optional<UsageError> read(const CLI::App& command) override {
    flags_.portfolio = given(command, "--portfolio", portfolio_);
    flags_.rendering = rendering_.read(command);
    flags_.retryWait = given(command, "--retry-wait", retryWait_);
    flags_.resume = given(command, "--resume", resume_);
    // The request holds the names from here on; the parser's own copy goes with the parser, before
    // the run (hostMain).
    auto request = publishRequest(std::move(flags_));
    if (auto* error = std::get_if<UsageError>(&request)) return *error;
    // options_ now owns the file names; run moves it on to publishPhotos.
    options_ = std::get<PublishOptions>(std::move(request));
    return std::nullopt;
  }
  int run(Loaded& loaded) override {
    // Lives as long as the run; unlike the watch it keeps the default handling of SIGTERM.
    SignalWatch signals(loaded.console, stopRequested);
    tuneMemoryFor(Workload::batch);
    return publishPhotos(loaded.session, loaded.console, loaded.output, std::move(options_), stopRequested);
  }

 private:
  PublishFlags flags_;
  std::string portfolio_;
  RenderingOptions rendering_;
  // The default shown and used when --retry-wait is not given.
  double retryWait_ = kRetryDefaults.firstWait;
  std::string resume_;
  PublishOptions options_;
};

class Batches final : public Command {
 public:
  void define(CLI::App&) override {}
  int run(Loaded& loaded) override { return listBatches(loaded.console, loaded.output); }
};

class Watch final : public Command {
 public:
  void define(CLI::App& command) override {
    command.add_option("FOLDER", flags_.watch.folders, "Folders to watch")->required();
    addPortfolio(command, portfolio_, "watch");
    flags_.jobs = usableCores();
    addJobs(command, flags_.jobs);
    addAsIs(command, flags_.asIs);
    rendering_.define(command);
    watchOptions_.define(command, "");
    addRetryWait(command, retryWait_);
  }
  std::optional<UsageError> read(const CLI::App& command) override {
    flags_.portfolio = given(command, "--portfolio", portfolio_);
    flags_.rendering = rendering_.read(command);
    watchOptions_.read(command, flags_.watch);
    flags_.watch.retryWait = given(command, "--retry-wait", retryWait_);
    // flags_ is passed as it is, not moved as in Publish.
    auto request = watchRequest(flags_);
    if (auto* error = std::get_if<UsageError>(&request)) return *error;
    request_ = std::get<WatchRequest>(std::move(request));
    return std::nullopt;
  }
  int run(Loaded& loaded) override {
    // A service manager stops a watch with SIGTERM: the photos in progress finish first.
    SignalWatch signals(loaded.console, stopRequested, OnTerm::stop);
    tuneMemoryFor(Workload::watch);
    return watchFolders(loaded.session, loaded.console, loaded.output, std::move(request_), stopRequested);
  }

 private:
  WatchCommandFlags flags_;
  std::string portfolio_;
  RenderingOptions rendering_;
  WatchOptionSet watchOptions_;
  double retryWait_ = kRetryDefaults.firstWait;
  WatchRequest request_;
};

class UI final : public Command {
 public:
  UI(UIRunner runUI, char** argv) : runUI_(runUI), argv_(argv) {}
  void define(CLI::App& command) override {
    // Optional: with no PHOTO the page starts without photos.
    command.add_option("PHOTO", flags_.photos, "Photos, or folders of photos, to show on the page");
    flags_.jobs = usableCores();
    addJobs(command, flags_.jobs);
    command.add_flag("--no-browser", flags_.noBrowser, "Only print the page's address; open no browser");
    rendering_.define(command);
    command
        .add_option("--watch", flags_.watch.folders,
                    "Also publish the photos that arrive in this folder, shown on the page, until stopped there or "
                    "with Ctrl-C (repeat for more folders)")
        ->type_name("FOLDER")
        ->allow_extra_args(false);
    watchOptions_.define(command, "With --watch: ");
    addRetryWait(command, retryWait_);
    // Hidden from help; accepted from 1 to 100000.
    command.add_option("--watch-cards", watchCards_)->check(CLI::Range(1, 100000))->group("");
    command.add_option("--linger", flags_.lingerSeconds, "Seconds to go on serving once the page is closed")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    command
        .add_option("--max-dropped", flags_.maxDropped,
                    "How much the photos dropped on the page may take in all, e.g. 500MB or 8GB (default: 4GB)")
        ->transform(CLI::AsSizeValue(false));
  }
  std::optional<UsageError> read(const CLI::App& command) override {
    flags_.rendering = rendering_.read(command);
    watchOptions_.read(command, flags_.watch);
    flags_.watch.retryWait = given(command, "--retry-wait", retryWait_);
    flags_.watchCards = given(command, "--watch-cards", watchCards_);
    auto request = uiRequest(flags_);
    if (auto* error = std::get_if<UsageError>(&request)) return *error;
    options_ = std::get<UIOptions>(std::move(request));
    return std::nullopt;
  }
  // plinthmark leaves the page out: plinthmark-ui takes over, before anything here is set up.
  std::optional<int> answer(const Globals&, const CLI::App&) override {
    // Called before anything is set up; handOverUI returns only when exec fails, and its
    // kExitFailed becomes the exit status.
    if (runUI_ == nullptr) return handOverUI(argv_);
    return std::nullopt;
  }
  int run(Loaded& loaded) override {
    SignalWatch signals(loaded.console, stopRequested);
    // Only with watched folders does the page run as a watch workload.
    tuneMemoryFor(options_.watch.folders.empty() ? Workload::batch : Workload::watch);
    return runUI_(loaded.session, loaded.loop, loaded.console, options_, stopRequested);
  }

 private:
  UIRunner runUI_;
  char** argv_;
  UIFlags flags_;
  RenderingOptions rendering_;
  WatchOptionSet watchOptions_;
  double retryWait_ = kRetryDefaults.firstWait;
  // Taken from a default UIOptions, so the hidden option and the request agree when it is not
  // given.
  std::size_t watchCards_ = UIOptions{}.watchedCardsKept;
  UIOptions options_;
};

// A command answered from the command line alone: nothing is set up or loaded for it.
class Answered : public Command {
 public:
  void define(CLI::App&) override {}
  // Declared pure again so every subclass must answer. Each one here always returns a status, so
  // run is never reached for them.
  std::optional<int> answer(const Globals& globals, const CLI::App& program) override = 0;
  int run(Loaded&) final { return kExitFailed; }
};

// Prints `text` on standard output; the exit status says whether it got there.
int printed(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // A write error on standard output shows at the flush and turns into a failure status.
  return std::fflush(stdout) == 0 ? kExitOK : kExitFailed;
}

class Version final : public Answered {
 public:
  std::optional<int> answer(const Globals& globals, const CLI::App&) override {
    return printed((globals.json ? nlohmann::json{{"program", "plinthmark"}, {"version", common::version()}}.dump(2)
                                 : std::string("plinthmark ") + common::version()) +
                   "\n");
  }
};

// Asked by the completion scripts on Tab, never by a user: the values they offer, one a line, each
// with what it is after a tab. Nothing is loaded and no service is asked.
class CompletePortfolios final : public Answered {
 public:
  std::optional<int> answer(const Globals&, const CLI::App&) override {
    std::string text;
    // id, a tab, then title, one portfolio a line, read from the local cache only.
    for (const auto& portfolio : portfolio_cache::recent()) text += portfolio.id + "\t" + portfolio.title + "\n";
    return printed(text);
  }
};

class CompleteBatches final : public Answered {
 public:
  std::optional<int> answer(const Globals&, const CLI::App&) override {
    std::string text;
    for (const auto& id : batchIDs()) text += id + "\n";
    return printed(text);
  }
};

class CompletionScript final : public Answered {
 public:
  explicit CompletionScript(Shell shell) : shell_(shell) {}
  // A script needs every command's options, so namedCommand yields none and the whole grammar is
  // built.
  bool readsWholeGrammar() const override { return true; }
  std::optional<int> answer(const Globals&, const CLI::App& program) override {
    return printed(completionScript(program.get_name(), completionNodes(program), shell_));
  }

 private:
  Shell shell_;
};

}  // namespace

// Entries are ordered so that each group comes before its subcommands, since defineCommands looks
// the parent up by its words with at. An entry without a command is a group that requires one
// subcommand. argv is kept only for the hand-over to plinthmark-ui.
std::vector<Entry> commandTable(UIRunner runUI, char** argv) {
  std::vector<Entry> table;
  const auto add = [&](std::string words, std::string summary, Listing listing, std::unique_ptr<Command> command) {
    table.push_back({std::move(words), std::move(summary), listing, std::move(command)});
  };
  using enum Listing;
  add("status", "Connection status, base URL, whether a token is stored", withGlobals,
      std::make_unique<AccountCommand>(&Commands::status));
  add("connect", "Sign in to Plinthmark in the browser", withGlobals,
      std::make_unique<AccountCommand>(&Commands::connect));
  add("disconnect", "Sign out and forget the tokens", withGlobals,
      std::make_unique<AccountCommand>(&Commands::disconnect));
  add("set", "Change an account setting", withGlobals, nullptr);
  add("set base-url", "The service's address", withGlobals, std::make_unique<SetBaseURL>());
  add("set token",
      "The personal access token, read from standard input (never from the command line); empty removes it",
      withGlobals, std::make_unique<SetToken>());
  add("set raw", "How raw files are rendered, from now on (preview or develop)", plain,
      std::make_unique<SetRendering>(SetRendering::Choice::raw));
  add("set metadata", "Which of a photo's metadata is published, from now on (authorship, all, none)", plain,
      std::make_unique<SetRendering>(SetRendering::Choice::metadata));
  add("portfolios", "Your portfolios, the chosen one marked", withGlobals,
      std::make_unique<AccountCommand>(&Commands::portfolios));
  add("use", "Choose the portfolio to publish to", withGlobals, std::make_unique<Use>());
  add("publish", "Render and publish photos", withGlobals, std::make_unique<Publish>());
  add("batches", "Batches published lately, with what is left of each", withGlobals, std::make_unique<Batches>());
  add("watch", "Publish the photos that arrive in folders, until Ctrl-C", withGlobals, std::make_unique<Watch>());
  add("ui", "Choose photos and publish them on a page in your browser", withGlobals, std::make_unique<UI>(runUI, argv));
  add("version", "The version of plinthmark", plain, std::make_unique<Version>());
  // An empty summary and the hidden listing keep complete out of help; its subcommands are reached
  // only by the completion scripts.
  add("complete", "", hidden, nullptr);
  add("complete portfolios", "", plain, std::make_unique<CompletePortfolios>());
  add("complete batches", "", plain, std::make_unique<CompleteBatches>());
  add("completion",
      "Print a script that makes the shell complete plinthmark's commands and options (plinthmark completion bash > "
      "FILE)",
      plain, nullptr);
  add("completion bash", "For bash (its place: ~/.local/share/bash-completion/completions/plinthmark)", plain,
      std::make_unique<CompletionScript>(Shell::bash));
  add("completion zsh", "For zsh (its place: a folder of $fpath, as _plinthmark)", plain,
      std::make_unique<CompletionScript>(Shell::zsh));
  add("completion fish", "For fish (its place: ~/.config/fish/completions/plinthmark.fish)", plain,
      std::make_unique<CompletionScript>(Shell::fish));
  return table;
}

// Skips the leading global options: --json, -v, --verbose, --plugin=DIR, and --plugin with its
// value. Then it joins the words one at a time until they name an entry with a command. For
// example, --json set token tries set, a group, then set token, and returns set token. Any other
// option, such as --version, becomes a first word that matches no entry and gives none, as does
// --plugin with nothing after it or a group named alone. A command that reads the whole grammar
// also gives none, so the whole grammar is parsed.
std::optional<std::string> namedCommand(const std::vector<std::string_view>& arguments,
                                        const std::vector<Entry>& table) {
  auto word = arguments.begin();
  for (; word != arguments.end(); ++word) {
    if (*word == "--plugin") {
      if (++word == arguments.end()) return std::nullopt;
    } else if (*word != "--json" && *word != "-v" && *word != "--verbose" && !word->starts_with("--plugin=")) {
      break;
    }
  }
  std::string words;
  for (; word != arguments.end(); ++word) {
    words += (words.empty() ? "" : " ") + std::string(*word);
    const auto entry = std::find_if(table.begin(), table.end(), [&](const Entry& each) { return each.words == words; });
    if (entry == table.end()) return std::nullopt;
    if (entry->command) return entry->command->readsWholeGrammar() ? std::nullopt : std::optional(words);
  }
  return std::nullopt;
}

}  // namespace host
