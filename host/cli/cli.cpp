#include "host/cli/cli.h"

#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/scope_guard.h"
#include "common/version.h"
#include "common/xdg.h"
#include "host/cli/command_table.h"
#include "host/cli/commands.h"
#include "host/cli/console.h"
#include "host/core/action_store.h"
#include "host/core/bundle_loader.h"
#include "host/core/host_error.h"
#include "host/core/main_loop.h"
#include "host/core/visible.h"
#include "host/session/host_session.h"

namespace host {
namespace {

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

// The program's own options, those that go before the command.
void defineProgram(CLI::App& app, Globals& globals) {
  app.formatter(std::make_shared<Formatter>());
  app.require_subcommand(1);
  app.fallthrough();
  app.add_flag("--json", globals.json, "Print one JSON document on standard output instead of text");
  app.add_option("--plugin", globals.pluginDir,
                 "The plug-in bundle to load (default: Plinthmark.plugin beside this program, or in ../lib/plinthmark/ "
                 "when installed)")
      ->type_name("DIR");
  app.set_version_flag("-V,--version", std::string("plinthmark ") + common::version(), "Print the version and exit");
  app.add_flag("-v,--verbose", globals.verbose,
               "Also print every diagnostic record on standard error (they always go to the system log and to " +
                   logFile() + ")");
}

// The commands of the table under their groups, with their options; the parsed one is the one
// chosen. With `only`, that command alone and the groups it belongs to.
std::vector<std::pair<CLI::App*, Command*>> defineCommands(CLI::App& app, const std::vector<Entry>& table,
                                                           const std::optional<std::string>& only) {
  const auto wanted = [&](const Entry& entry) {
    return !only || entry.words == *only || only->starts_with(entry.words + " ");
  };
  std::vector<std::pair<CLI::App*, Command*>> defined;
  std::map<std::string, CLI::App*> byWords;
  for (const auto& entry : table) {
    if (!wanted(entry)) continue;
    const auto space = entry.words.rfind(' ');
    CLI::App& parent = space == std::string::npos ? app : *byWords.at(entry.words.substr(0, space));
    CLI::App* command = parent.add_subcommand(entry.words.substr(space + 1), entry.summary);
    byWords[entry.words] = command;
    if (entry.command) {
      entry.command->define(*command);
    } else {
      command->require_subcommand(1);
    }
    if (entry.listing == Listing::hidden) command->group("");
    if (entry.command) defined.emplace_back(command, entry.command.get());
  }
  // Once all are defined: a command added to a group takes the group's footer, and those listed
  // plainly have none.
  for (const auto& entry : table) {
    if (entry.listing != Listing::withGlobals || !wanted(entry)) continue;
    byWords.at(entry.words)->fallthrough();
    byWords.at(entry.words)->footer(kGlobalOptions);
  }
  return defined;
}

// A usage error, said before the console is set up: as JSON when --json came before the command,
// though the command line could not be parsed.
int usageError(int argc, char** argv, const std::string& message) {
  if (asksForJSON(argc, argv)) {
    std::fputs((nlohmann::json{{"error", message}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")
                   .c_str(),
               stdout);
  } else {
    std::fprintf(stderr, "plinthmark: %s\n", visible(message).c_str());
  }
  return kExitUsage;
}

// Parses the command line; an exit status when that is all there is to do (help, the version, a
// usage error).
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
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
      return usageError(argc, argv, "unknown command '" + extras.front() + "'; the commands are " + commands + ".");
    }
    if (app.get_subcommands().empty() && extras.empty() && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
        !asksForJSON(argc, argv)) {
      std::fputs(app.help().c_str(), stderr);
    }
    return usageError(argc, argv, e.what());
  }
}

// An error that ends a command, said through the console (or as JSON), with what to do about it.
int reportError(Console& console, Output output, const std::string& message, int exitStatus,
                Remedy remedy = Remedy::none) {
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
}

// The console and the main loop live as long as the process: the plug-in may ask for the main
// thread from its own threads.
struct Process {
  Terminal terminal;
  Console& console;
  MainLoop& loop;
};

Process setUpProcess(const Globals& globals) {
  ::signal(SIGPIPE, SIG_IGN);
  // The plug-in keeps its preferences in the domain of the application that loads it.
  ::setenv("PLINTHMARK_PREFERENCES_DOMAIN", "plinthmark", 1);
  const Terminal terminal = Terminal::detect();
  static Console console(terminal, stderr);
  static MainLoop loop(console);
  COHostServices::setCurrent(&loop);
  // The diagnostic log goes to the system log and the private file; the terminal sees it only when
  // asked, and then through the console, which keeps it clear of the progress block.
  ::setenv("PLINTHMARK_LOG_FILE", logFile().c_str(), 1);
  ::setenv("PLINTHMARK_LOG_ECHO_FD", std::to_string(globals.verbose ? console.echoRecords() : -1).c_str(), 1);
  return {terminal, console, loop};
}

std::unique_ptr<PluginBundle> loadBundle(const std::string& pluginDir) {
  return PluginBundle::load(pluginDir.empty() ? PluginBundle::besideProgram() : std::filesystem::path(pluginDir));
}

// Runs a command with the plug-in loaded, on the main loop; every error it ends with is reported.
int runLoaded(Command& command, const Globals& globals) {
  const Output output = globals.json ? Output::json : Output::text;
  const Process process = setUpProcess(globals);
  const common::ScopeGuard stopEcho([&] { process.console.stopEchoingRecords(); });
  try {
    command.beforeLoading(process.terminal);
  } catch (const HostError& e) {
    return reportError(process.console, output, e.what(), e.exitStatus());
  }
  std::unique_ptr<PluginBundle> bundle;
  try {
    ActionStore store = ActionStore::standard();
    bundle = loadBundle(globals.pluginDir);
    HostSession session(*bundle, std::move(store), common::Clock::system());
    Commands commands(session, process.console, output);
    Loaded loaded{session, commands, process.console, process.loop, output};
    return process.loop.run([&]() -> int { return command.run(loaded); });
  } catch (const HostError& e) {
    return reportError(process.console, output, e.what(), e.exitStatus(), e.remedy());
  } catch (const std::exception& e) {
    return reportError(process.console, output, e.what(), kExitFailed);
  }
}

// A command read from the command line and ready to run, with the options before it.
struct Ready {
  Command* command;
  Globals globals;
};

// What a command line comes to: an exit status when it is answered by itself, else the command to run.
using Parsed = std::variant<int, Ready>;

// The command line parsed with the whole grammar, or (`only`) with that command's alone. None when
// the partial grammar cannot answer it: help, the version, and every mistake are said by the whole
// one. The grammar goes on return, and with it the parser's copy of every argument (a card's names).
std::optional<Parsed> parseCommandLine(int argc, char** argv, const std::vector<Entry>& table,
                                       const std::optional<std::string>& only) {
  CLI::App app("Publishes photos to Plinthmark through its plug-in, as the photo application would.", "plinthmark");
  Globals globals;
  defineProgram(app, globals);
  const auto commands = defineCommands(app, table, only);
  if (only) {
    try {
      app.parse(argc, argv);
    } catch (const CLI::Error&) {
      return std::nullopt;
    }
  } else if (const auto status = parse(app, argc, argv)) {
    return *status;
  }

  const auto chosen =
      std::find_if(commands.begin(), commands.end(), [](const auto& each) { return each.first->parsed(); });
  if (chosen == commands.end()) {
    if (only) return std::nullopt;
    return usageError(argc, argv, "Name a command; plinthmark --help lists them.");
  }
  auto& [parsed, command] = *chosen;
  if (const auto error = command->read(*parsed)) return usageError(argc, argv, error->message);
  if (const auto status = command->answer(globals, app)) return *status;
  return Ready{command, globals};
}

}  // namespace

int hostMain(int argc, char** argv, UIRunner runUI) {
  // Building every command with its options costs more than the rest of a short command's start, so
  // a command line that names its command plainly is parsed with that command alone. What it cannot
  // answer is parsed again with the whole grammar, which gives the help and every error message.
  std::vector<Entry> table = commandTable(runUI, argv);
  const auto only = [&] {
    std::vector<std::string_view> arguments;
    arguments.reserve(static_cast<std::size_t>(std::max(argc - 1, 0)));
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return namedCommand(arguments, table);
  }();
  std::optional<Parsed> parsed;
  if (only) {
    parsed = parseCommandLine(argc, argv, table, only);
    // Afresh: the commands of a partial parse may hold what it read.
    if (!parsed) table = commandTable(runUI, argv);
  }
  if (!parsed) parsed = parseCommandLine(argc, argv, table, std::nullopt);
  if (const int* status = std::get_if<int>(&*parsed)) return *status;
  const auto& [command, globals] = std::get<Ready>(*parsed);
  return runLoaded(*command, globals);
}

}  // namespace host
