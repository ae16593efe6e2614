// The program's commands, one table: each with its own option builder (the options that several
// take come from shared_options.h), the request its flags make (requests.h), and its run. A new
// command is a class in command_table.cpp and a line of commandTable(); hostMain (cli.cpp) parses,
// finds the command chosen and runs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/commands.h"
#include "host/cli/console.h"
#include "host/cli/output.h"
#include "host/cli/requests.h"
#include "host/core/main_loop.h"
#include "host/session/host_session.h"

namespace CLI {
class App;
}

namespace host {

// What the options before the command ask.
struct Globals {
  bool json = false;
  bool verbose = false;
  std::string pluginDir;
};

// What a command has to work with once the process is set up and the plug-in loaded.
struct Loaded {
  HostSession& session;
  Commands& commands;
  Console& console;
  MainLoop& loop;
  Output output;
};

// One command of the program: its options, the request they make, and what it does.
class Command {
 public:
  virtual ~Command() = default;
  // Its options and arguments.
  virtual void define(CLI::App& command) = 0;
  // Once parsed: what is wrong with the command line, said before anything is set up or loaded.
  virtual std::optional<UsageError> read(const CLI::App&) { return std::nullopt; }
  // A command answered from the command line alone returns its exit status here; none: it runs
  // with the plug-in loaded. `program` is the command line's grammar: every command in it only for a
  // command that reads the whole grammar.
  virtual std::optional<int> answer(const Globals&, const CLI::App& /*program*/) { return std::nullopt; }
  // Whether it reads every command of the grammar: the others are parsed with their own alone.
  virtual bool readsWholeGrammar() const { return false; }
  // Before anything is loaded, so that the plug-in is never asked to do half of a change.
  virtual void beforeLoading(const Terminal&) {}
  virtual int run(Loaded& loaded) = 0;
};

// How a command shows in the help: with the options that go before it (which it also takes after
// it), plainly, or not at all.
enum class Listing { withGlobals, plain, hidden };

struct Entry {
  std::string words;  // after the program's name: "set base-url"
  std::string summary;
  Listing listing;
  std::unique_ptr<Command> command;  // none: a group of commands, one of which must follow
};

// Every command, in the order the help lists them; a group before its own commands. Without
// `runUI` (plinthmark, which leaves the page out), `ui` hands over to plinthmark-ui with `argv`.
std::vector<Entry> commandTable(UIRunner runUI, char** argv);

// The words of the command that `arguments` (those after the program's name) name plainly: after the
// program's own options, each written in full, a command of `table`, or a group and one of its
// commands. None when they name none that way, or one that reads the whole grammar.
std::optional<std::string> namedCommand(const std::vector<std::string_view>& arguments,
                                        const std::vector<Entry>& table);

}  // namespace host
