// Shell completion for a command line registered with CLI11, written from that registration: the
// commands and options the program takes are the words Tab offers, and no list is kept by hand.
#pragma once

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
  // Options whose next word is their value, this command's own and those of the commands above it,
  // which are taken after it too.
  std::vector<std::string> valued;
  bool takesArguments = false;  // files, when nothing else is offered
};

// Every command of `app`, the program itself first, depth first; hidden commands and options (those
// without a group) left out.
std::vector<CompletionNode> completionNodes(const CLI::App& app);

// The script that makes `shell` complete `program` as `nodes` describe it.
std::string completionScript(const std::string& program, const std::vector<CompletionNode>& nodes, Shell shell);

}  // namespace host
