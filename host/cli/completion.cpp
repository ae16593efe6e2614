/*
 * Builds shell completion scripts from the CLI11 command tree. collect walks the App depth-first
 * into a flat list of CompletionNode, one per command path, holding its subcommands, option
 * spellings, which options need a value, and what kind of value options and positional arguments
 * take, as guessed by valuesOf from names and type names. completionScript turns that list into a
 * bash, zsh or fish script that looks each path up in a table. The script walks the words typed so
 * far to find the current path, skips the value after an option that needs one, and then offers
 * values, options or commands. Portfolio and batch IDs are fetched when completing, by running the
 * program's own complete command.
 */
#include "host/cli/completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <regex>
#include <string_view>

namespace host {
namespace {

// The first part of a description, up to a parenthesis: a completion menu has one short line, and
// what the parentheses hold (a default, a path in the home folder) belongs to --help.
std::string shortDescription(const std::string& description) {
  // With no " (" in the text, find gives npos and the whole text is kept; for example "Where
  // photos go (default: none)" becomes "Where photos go".
  std::string text = description.substr(0, description.find(" ("));
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

using Values = CompletionNode::Values;

// A range of integers short enough to offer whole, as CLI::Range writes it into the type's name.
constexpr int kMostNumbers = 32;

Values valuesOf(const CLI::Option& option) {
  // A positional option's name is included in the text that is searched, but an option with dashes
  // contributes only its type name, which then starts with a space; that is why the range pattern
  // allows an optional space at the start.
  const std::string named = (option.nonpositional() ? std::string() : option.get_name()) + " " + option.get_type_name();
  const auto says = [&](const char* word) { return named.find(word) != std::string::npos; };
  // The checks are substring tests made in this order, so when a text contains more than one of
  // the words, the first match wins.
  if (says("PORTFOLIO")) return {Values::Kind::portfolios};
  if (says("BATCH")) return {Values::Kind::batches};
  if (says("FOLDER") || says("DIR")) return {Values::Kind::folders};
  if (says("FILE") || says("PHOTO")) return {Values::Kind::files};
  // For example " INT:INT in [1 - 10]" offers 1 to 10; the negative bounds the pattern accepts are
  // handled by stoi below.
  static const std::regex range(R"(^ ?INT:INT in \[(-?[0-9]+) - (-?[0-9]+)\]$)");
  std::smatch found;
  // CLI::IsMember writes its set into the type's name as {a,b,c}.
  static const std::regex set(R"(:\{([a-z0-9,-]+)\}$)");
  if (std::regex_search(named, found, set)) {
    Values values{Values::Kind::choices};
    std::string rest = found[1].str();
    // Each pass takes the text before the first comma and removes it along with the comma; the
    // last choice has no comma after it and is added after the loop. For example "a,b,c" gives a,
    // then b, then c.
    for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
      values.choices.push_back(rest.substr(0, comma));
    }
    values.choices.push_back(rest);
    return values;
  }
  if (std::regex_search(named, found, range)) {
    const int low = std::stoi(found[1].str());
    const int high = std::stoi(found[2].str());
    // The range must be in order and cover at most 32 numbers: [0 - 31] is offered whole, while [0
    // - 32] offers nothing.
    if (low <= high && high - low < kMostNumbers) return {Values::Kind::numbers, low, high};
  }
  return {};
}

// The inherited lists are taken by value, so each child starts from its own copy of the parent's
// valued options and their kinds and adds its own; option spellings to offer are not inherited.
// Paths are joined with spaces: "", then "set", then "set base-url".
void collect(const CLI::App& app, const std::string& path, std::vector<std::string> inheritedValued,
             std::map<std::string, Values> inheritedValues, std::vector<CompletionNode>& nodes) {
  CompletionNode node;
  node.path = path;
  node.valued = std::move(inheritedValued);
  node.optionValues = std::move(inheritedValues);
  for (const CLI::Option* option : app.get_options()) {
    // Options with an empty group are skipped, the same way CLI11 leaves them out of the help.
    if (option->get_group().empty()) continue;
    if (!option->nonpositional()) {
      node.takesArguments = true;
      // If a command has several positional arguments, the last one read sets the kind that is
      // offered.
      node.arguments = valuesOf(*option);
      continue;
    }
    const std::string description = shortDescription(option->get_description());
    std::vector<std::string> spellings;
    for (const auto& name : option->get_snames()) spellings.push_back("-" + name);
    for (const auto& name : option->get_lnames()) spellings.push_back("--" + name);
    // A flag that takes no value gets no kind of value, even when its name or type mentions one of
    // the words.
    const Values values = option->get_expected_max() > 0 ? valuesOf(*option) : Values{};
    for (const auto& spelling : spellings) {
      node.options.push_back({spelling, description});
      // An option that may go without a value (--resume [ID]) never takes the next word as one here.
      if (option->get_expected_min() > 0) node.valued.push_back(spelling);
      if (values.kind != Values::Kind::none) node.optionValues[spelling] = values;
    }
  }
  // Subcommands with an empty group are hidden in the same way and get no node.
  const auto commands = app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
  for (const CLI::App* command : commands) {
    node.commands.push_back({command->get_name(), shortDescription(command->get_description())});
  }
  // These are copied before the move, because moving the node leaves its lists empty for the
  // children.
  const std::vector<std::string> valued = node.valued;
  const std::map<std::string, Values> values = node.optionValues;
  nodes.push_back(std::move(node));
  // Children are visited after their parent is pushed, so every parent comes before its commands
  // in the list.
  for (const CLI::App* command : commands) {
    collect(*command, path.empty() ? command->get_name() : path + " " + command->get_name(), valued, values, nodes);
  }
}

// A kind of value as the scripts name it: files, folders, portfolios, batches, numbers:LOW:HIGH, or
// empty for nothing.
std::string word(const Values& values) {
  switch (values.kind) {
    case Values::Kind::none:
      return "";
    case Values::Kind::files:
      return "files";
    case Values::Kind::folders:
      return "folders";
    case Values::Kind::portfolios:
      return "portfolios";
    case Values::Kind::batches:
      return "batches";
    // For example a range 1 to 100 becomes "numbers:1:100", which the scripts split at the colons.
    case Values::Kind::numbers:
      return "numbers:" + std::to_string(values.low) + ":" + std::to_string(values.high);
    case Values::Kind::choices: {
      std::string out = "choices:";
      // A comma is added before every choice except the first, found by the text still ending in
      // the colon; jpeg and tiff become "choices:jpeg,tiff".
      for (const auto& choice : values.choices) out += (out.back() == ':' ? "" : ",") + choice;
      return out;
    }
  }
  return "";
}

// OPTION=KIND for each option with values to offer.
std::string optionValueWords(const CompletionNode& node) {
  std::string out;
  // The map is sorted by spelling, so the output is stable, for example "--quality=numbers:1:100
  // -p=portfolios".
  for (const auto& [spelling, values] : node.optionValues) out += (out.empty() ? "" : " ") + spelling + "=" + word(values);
  return out;
}

// A word in single quotes, for bash, zsh and fish alike: a quote inside ends the quoting, is
// escaped, and quoting starts again.
std::string quoted(std::string_view text, std::string_view quoteInside) {
  // For example sh("it's") gives 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += quoteInside;
    } else {
      out += c;
    }
  }
  return out + "'";
}
std::string sh(std::string_view text) { return quoted(text, "'\\''"); }
std::string fish(std::string_view text) {
  // Backslashes are doubled first because fish treats a backslash inside single quotes as an
  // escape; a\b becomes 'a\\b'.
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return quoted(escaped, "\\'");
}

template <typename Item, typename Format>
std::string joined(const std::vector<Item>& items, Format format, std::string_view separator = " ") {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += format(item);
  }
  return out;
}

std::string functionName(const std::string& program) {
  // Every character that is not a letter or digit becomes an underscore, so "my-tool" gives
  // "_my_tool", which is a valid shell function name.
  std::string name = "_" + program;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

std::string bashScript(const std::string& program, const std::vector<CompletionNode>& nodes) {
  const std::string f = functionName(program);
  std::string out = "# bash completion for " + program + ", written by `" + program +
                    " completion bash` from the commands and options it takes.\n\n";
  out +=
      "# The words that may follow the command path $1: commands, options, options that take a value, what\n"
      "# the values of options are (OPTION=KIND), and what its arguments are.\n";
  // Each node becomes one arm of the case; the root's path is the empty string, which matches an
  // empty $1. The values are single-quoted so spaces and quotes survive.
  out += f + "_words() {\n  commands= options= valued= values= arguments=\n  case $1 in\n";
  for (const auto& node : nodes) {
    out += "    " + sh(node.path) + ")\n";
    out += "      commands=" + sh(joined(node.commands, [](const auto& w) { return w.name; })) + "\n";
    out += "      options=" + sh(joined(node.options, [](const auto& w) { return w.name; })) + "\n";
    out += "      valued=" + sh(joined(node.valued, [](const auto& w) { return w; })) + "\n";
    out += "      values=" + sh(optionValueWords(node)) + "\n";
    out += "      arguments=" + sh(node.takesArguments ? word(node.arguments) : "") + "\n      ;;\n";
  }
  out += "  esac\n}\n\n";
  out += "# Offers the values of kind $1 that begin with $cur; the IDs from the program itself, which keeps\n"
         "# the last list it fetched and asks no service for them.\n";
  // For portfolios and batches, the first word of the line being completed is run with "complete
  // KIND", and cut keeps the part of each line before the first tab as the ID.
  out += f + "_values() {\n" +
         "  case $1 in\n"
         "    files) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
         "    folders) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
         "    portfolios | batches)\n"
         "      mapfile -t COMPREPLY < <(compgen -W \"$(\"${COMP_WORDS[0]}\" complete \"$1\" 2>/dev/null | cut -f1)\" -- "
         "\"$cur\") ;;\n"
         "    numbers:*)\n"
         "      local range=${1#numbers:}\n"
         "      mapfile -t COMPREPLY < <(compgen -W \"$(seq \"${range%%:*}\" \"${range#*:}\")\" -- \"$cur\") ;;\n"
         "    choices:*)\n"
         "      local choices=${1#choices:}\n"
         "      mapfile -t COMPREPLY < <(compgen -W \"${choices//,/ }\" -- \"$cur\") ;;\n"
         "  esac\n"
         "}\n\n";
  // The loop reloads the table for the path found so far before testing each word. A word that
  // starts with a dash and needs a value, and is not written with an =, makes the next word be
  // skipped; any other word that is a command of the path extends the path. If skip is still set
  // at the end with no known kind, the current word is that option's value, and _values with an
  // empty kind offers nothing.
  out += f + "() {\n" +
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev= path= word i skip= kind= commands options valued values "
         "arguments\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if [[ -n $skip ]]; then skip=; continue; fi\n"
         "    " +
         f +
         "_words \"$path\"\n"
         "    if [[ $word == -* ]]; then\n"
         "      [[ $word != *=* && \" $valued \" == *\" $word \"* ]] && skip=1\n"
         "    elif [[ \" $commands \" == *\" $word \"* ]]; then\n"
         "      path=${path:+$path }$word\n"
         "    fi\n"
         "  done\n"
         "  " +
         f +
         "_words \"$path\"\n"
         "  ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "  if [[ $prev == -* ]]; then\n"
         "    for word in $values; do [[ ${word%%=*} == \"$prev\" ]] && kind=${word#*=}; done\n"
         "  fi\n"
         "  if [[ -n $kind || -n $skip ]]; then\n"
         "    " +
         f +
         "_values \"$kind\"\n"
         "  elif [[ $cur == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
         "  elif [[ -n $commands ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
         "  else\n"
         "    " +
         f +
         "_values \"$arguments\"\n"
         "  fi\n"
         "}\n\n"
         "complete -F " +
         f + " " + program + "\n";
  return out;
}

std::string zshScript(const std::string& program, const std::vector<CompletionNode>& nodes) {
  const std::string f = functionName(program);
  // _describe splits each entry at its first colon, so colons in the name are escaped while the
  // description after it keeps its own.
  const auto described = [](const CompletionNode::Word& w) {
    std::string name;
    for (char c : w.name) name += c == ':' ? std::string("\\:") : std::string(1, c);
    return sh(name + ":" + w.description);
  };
  std::string out = "#compdef " + program + "\n# zsh completion for " + program + ", written by `" + program +
                    " completion zsh` from the commands and options it takes.\n\n";
  out += "# The words that may follow the command path $1, and what values and arguments are.\n";
  // names holds the bare command names for membership tests, while commands holds name:description
  // pairs for the menu; values is filled as alternating keys and values into the associative array
  // that the caller declares.
  out += f + "_words() {\n  names=() commands=() options=() valued=() values=() arguments=\n  case $1 in\n";
  for (const auto& node : nodes) {
    out += "    (" + sh(node.path) + ")\n";
    out += "      names=(" + joined(node.commands, [](const auto& w) { return sh(w.name); }) + ")\n";
    out += "      commands=(" + joined(node.commands, described) + ")\n";
    out += "      options=(" + joined(node.options, described) + ")\n";
    out += "      valued=(" + joined(node.valued, [](const auto& w) { return sh(w); }) + ")\n";
    std::string values;
    for (const auto& [spelling, kind] : node.optionValues) values += (values.empty() ? "" : " ") + sh(spelling) + " " + sh(word(kind));
    out += "      values=(" + values + ")\n";
    out += "      arguments=" + sh(node.takesArguments ? word(node.arguments) : "") + "\n      ;;\n";
  }
  out += "  esac\n}\n\n";
  out += "# Offers the values of kind $1; the IDs from the program itself, which keeps the last list it\n"
         "# fetched and asks no service for them.\n";
  // The lines that complete prints are split, colons in them are escaped, and each tab then
  // becomes the colon that _describe reads as the start of the description.
  out += f + "_values() {\n" +
         "  local -a listed\n"
         "  case $1 in\n"
         "    (files) _files ;;\n"
         "    (folders) _files -/ ;;\n"
         "    (portfolios|batches)\n"
         "      listed=(${${(f)\"$(${words[1]} complete $1 2>/dev/null)\"}//:/\\\\:})\n"
         "      listed=(${listed//$'\\t'/:})\n"
         "      _describe -t $1 ID listed ;;\n"
         "    (numbers:*)\n"
         "      local range=${1#numbers:}\n"
         "      listed=({${range%%:*}..${range#*:}})\n"
         "      compadd -- $listed ;;\n"
         "    (choices:*)\n"
         "      compadd -- ${(s:,:)${1#choices:}} ;;\n"
         "  esac\n"
         "}\n\n";
  // zsh arrays start at 1 and words[1] is the program, so the walk starts at 2 and stops before
  // CURRENT; otherwise it follows the bash script step by step.
  out += f + "() {\n" +
         "  local cmdpath= word skip= arguments kind= i\n"
         "  local -a names commands options valued\n"
         "  local -A values\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    word=${words[i]}\n"
         "    if [[ -n $skip ]]; then skip=; continue; fi\n"
         "    " +
         f +
         "_words \"$cmdpath\"\n"
         "    if [[ $word == -* ]]; then\n"
         "      [[ $word != *=* ]] && (( ${valued[(Ie)$word]} )) && skip=1\n"
         "    elif (( ${names[(Ie)$word]} )); then\n"
         "      cmdpath=${cmdpath:+$cmdpath }$word\n"
         "    fi\n"
         "  done\n"
         "  " +
         f +
         "_words \"$cmdpath\"\n"
         "  (( CURRENT > 2 )) && [[ ${words[CURRENT-1]} == -* ]] && kind=${values[${words[CURRENT-1]}]}\n"
         "  if [[ -n $kind || -n $skip ]]; then\n"
         "    " +
         f +
         "_values \"$kind\"\n"
         "  elif [[ $PREFIX == -* ]]; then\n"
         "    _describe -t options option options\n"
         "  elif (( ${#names} )); then\n"
         "    _describe -t commands command commands\n"
         "  else\n"
         "    " +
         f +
         "_values \"$arguments\"\n"
         "  fi\n"
         "}\n\n"
         "# Autoloaded from $fpath it completes at once; sourced, it registers itself.\n"
         "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
         "  " +
         f +
         " \"$@\"\n"
         "else\n"
         "  compdef " +
         f + " " + program +
         "\n"
         "fi\n";
  return out;
}

std::string fishScript(const std::string& program, const std::vector<CompletionNode>& nodes) {
  // With the underscore added here the fish functions are named like "__my_tool_path", apart from
  // the bash and zsh function names.
  const std::string f = "_" + functionName(program);
  std::string out = "# fish completion for " + program + ", written by `" + program +
                    " completion fish` from the commands and options it takes.\n\n";
  out += "# The commands, then the options that take a value, that may follow the command path $argv[1].\n";
  out += "function " + f + "_commands\n    switch $argv[1]\n";
  for (const auto& node : nodes) {
    out += "        case " + fish(node.path) + "\n            printf '%s\\n' " +
           joined(node.commands, [](const auto& w) { return fish(w.name); }) + "\n";
  }
  out += "    end\nend\n\nfunction " + f + "_valued\n    switch $argv[1]\n";
  for (const auto& node : nodes) {
    out += "        case " + fish(node.path) + "\n            printf '%s\\n' " +
           joined(node.valued, [](const auto& w) { return fish(w); }) + "\n";
  }
  out += "    end\nend\n\n";
  out +=
      "# The command path of the line being completed.\n"
      "function " +
      f +
      "_path\n"
      "    set -l path ''\n"
      "    set -l skip 0\n"
      "    for word in (commandline -opc)[2..-1]\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "        else if string match -q -- '-*' $word\n"
      "            if not string match -q -- '*=*' $word; and contains -- $word (" +
      f +
      "_valued $path)\n"
      "                set skip 1\n"
      "            end\n"
      "        else if contains -- $word (" +
      f +
      "_commands $path)\n"
      "            set path (string trim -- \"$path $word\")\n"
      "        end\n"
      "    end\n"
      "    echo $path\n"
      "end\n\n"
      "function " +
      f +
      "_at\n"
      "    test (" +
      f +
      "_path | string collect) = \"$argv[1]\"\n"
      "end\n\n";
  // What fish is to offer for a value of this kind: a command whose lines are the values (after a
  // tab, what each is), or files.
  const auto offered = [&](const CompletionNode::Values& values) -> std::string {
    switch (values.kind) {
      case CompletionNode::Values::Kind::folders:
        return "(__fish_complete_directories (commandline -ct))";
      case CompletionNode::Values::Kind::portfolios:
      case CompletionNode::Values::Kind::batches:
        return "(" + program + " complete " + word(values) + " 2>/dev/null)";
      case CompletionNode::Values::Kind::numbers:
        return "(seq " + std::to_string(values.low) + " " + std::to_string(values.high) + ")";
      case CompletionNode::Values::Kind::choices:
        return joined(values.choices, [](const std::string& choice) { return choice; });
      default:
        return "";
    }
  };
  for (const auto& node : nodes) {
    // The path is quoted as an argument to the _at test, and the whole test is then quoted again
    // as the single argument of -n.
    const std::string at = " -n " + fish(f + "_at " + fish(node.path));
    const bool files = node.takesArguments && node.arguments.kind == CompletionNode::Values::Kind::files;
    // File completion is turned off for a path unless its arguments are files and it has no
    // commands of its own.
    if (!files || !node.commands.empty()) out += "complete -c " + program + at + " -f\n";
    // Argument values are offered only where no command can follow, so a group lists nothing but
    // its commands.
    if (node.takesArguments && node.commands.empty() && !offered(node.arguments).empty()) {
      out += "complete -c " + program + at + " -a " + fish(offered(node.arguments)) + "\n";
    }
    for (const auto& command : node.commands) {
      out += "complete -c " + program + at + " -a " + fish(command.name) + " -d " + fish(command.description) + "\n";
    }
    for (const auto& option : node.options) {
      const bool isLong = option.name.starts_with("--");
      const bool valued = std::find(node.valued.begin(), node.valued.end(), option.name) != node.valued.end();
      const auto values = node.optionValues.find(option.name);
      std::string value;
      // -r -F requires a value and offers files; -x requires a value and turns file completion
      // off; a flag gets neither.
      if (values != node.optionValues.end() && values->second.kind == CompletionNode::Values::Kind::files) {
        value = " -r -F";
      } else if (values != node.optionValues.end()) {
        value = " -x -a " + fish(offered(values->second));
      } else if (valued) {
        value = " -x";  // a value, but nothing to offer for it: no files either
      }
      // A short spelling loses one dash for -s and a long spelling loses two for -l.
      out += "complete -c " + program + at + (isLong ? " -l " : " -s ") + fish(option.name.substr(isLong ? 2 : 1)) +
             value + " -d " + fish(option.description) + "\n";
    }
  }
  return out;
}

}  // namespace

std::vector<CompletionNode> completionNodes(const CLI::App& app) {
  std::vector<CompletionNode> nodes;
  // The root has the empty path and inherits nothing; it is always the first node.
  collect(app, "", {}, {}, nodes);
  return nodes;
}

std::string completionScript(const std::string& program, const std::vector<CompletionNode>& nodes, Shell shell) {
  switch (shell) {
    case Shell::bash:
      return bashScript(program, nodes);
    case Shell::zsh:
      return zshScript(program, nodes);
    case Shell::fish:
      return fishScript(program, nodes);
  }
  // Reached only for a Shell value that matches none of the cases, and then the script is empty.
  return {};
}

}  // namespace host
