// Shell completion for a command line registered with CLI11, written from that registration: the
// commands and options the program takes are the words Tab offers, and no list is kept by hand. What
// a value may be is read from how the option names it: FILE and PHOTO are files, FOLDER and DIR
// folders, PORTFOLIO_ID the portfolios of the last list (`PROGRAM complete portfolios`), BATCH_ID the
// batches (`PROGRAM complete batches`), an integer in a short range its numbers; anything else (a
// URL, seconds, a size) has nothing to offer, not even files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace host {

enum class Shell { bash, zsh, fish };

// What may follow one command: its commands and options, with a short description each.
struct CompletionNode {
  struct Word {
    std::string name;
    std::string description;
  };
  std::string path;  // the command words after the program's name: "", "set", "set base-url"
  std::vector<Word> commands;
  std::vector<Word> options;  // every spelling: -v and --verbose
  // What Tab offers for a value: nothing, names of files or folders, the IDs the program lists, the
  // numbers from `low` to `high`, or the fixed `choices` the value must be one of.
  struct Values {
    enum class Kind { none, files, folders, portfolios, batches, numbers, choices };
    Kind kind = Kind::none;
    int low = 0;
    int high = 0;
    std::vector<std::string> choices = {};
    friend bool operator==(const Values&, const Values&) = default;
  };
  // Options whose next word is their value, this command's own and those of the commands above it,
  // which are taken after it too.
  std::vector<std::string> valued;
  // What the value of an option is, by spelling, for those with something to offer (one whose
  // value may be left out, --resume [BATCH_ID], included).
  std::map<std::string, Values> optionValues;
  bool takesArguments = false;
  Values arguments;  // what its arguments are, when it takes any
};

// Every command of `app`, the program itself first, depth first; hidden commands and options (those
// without a group) left out.
std::vector<CompletionNode> completionNodes(const CLI::App& app);

// The script that makes `shell` complete `program` as `nodes` describe it.
std::string completionScript(const std::string& program, const std::vector<CompletionNode>& nodes, Shell shell);

}  // namespace host
