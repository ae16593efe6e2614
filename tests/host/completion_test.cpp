// What the shells are told to offer, read from a CLI11 registration as the program makes one.
#include "host/cli/completion.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <fstream>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;
using host::CompletionNode;

// Keeps only the names, so a comparison checks what is offered and in what order while ignoring
// descriptions.
std::vector<std::string> names(const std::vector<CompletionNode::Word>& words) {
  std::vector<std::string> out;
  for (const auto& word : words) out.push_back(word.name);
  return out;
}

// Finds a node by its path, the command names joined by spaces with "" for the program itself;
// throwing makes a missing node fail the test and name the path.
const CompletionNode& at(const std::vector<CompletionNode>& nodes, const std::string& path) {
  for (const auto& node : nodes) {
    if (node.path == path) return node;
  }
  throw std::runtime_error("no node " + path);
}

class Completion : public ::testing::Test {
 protected:
  // Registers one visible flag and one option on the program, "set" with "token" under it,
  // "publish" with options and a FILE positional, and "secret"; group("") puts an option or
  // command in CLI11's empty group, which hides it.
  Completion() : app_("A program.", "prog") {
    app_.add_flag("-v,--verbose", flag_, "Say more (always to the log at /home/someone/log)");
    app_.add_option("--plugin", text_, "The bundle");
    auto* set = app_.add_subcommand("set", "Change a setting");
    set->add_subcommand("token", "The token")->add_option("TOKEN", text_)->group("");
    auto* publish = app_.add_subcommand("publish", "Publish photos");
    publish->add_option("--jobs", number_, "At a time")->capture_default_str();
    // expected(0, 1) lets --resume stand without a value, so it must not count as an option that
    // takes the next word.
    publish->add_option("--resume", text_, "Resume a batch")->expected(0, 1);
    publish->add_option("--retry-wait", number_)->group("");
    publish->add_option("FILE", files_, "Photos");
    app_.add_subcommand("secret", "Not shown")->group("");
  }

  CLI::App app_;
  bool flag_ = false;
  std::string text_;
  int number_ = 1;
  std::vector<std::string> files_;
};

TEST_F(Completion, EveryVisibleCommandDepthFirstWithItsOptionsEverySpelling) {
  const auto nodes = host::completionNodes(app_);
  std::vector<std::string> paths;
  for (const auto& node : nodes) paths.push_back(node.path);
  // Depth first: "set token" comes before its parent's sibling "publish", and the hidden "secret"
  // is absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "set", "set token", "publish"}));
  EXPECT_EQ(names(at(nodes, "").commands), (std::vector<std::string>{"set", "publish"}));
  // The -h and --help spellings come from CLI11's built-in help flag, listed before the options
  // registered here.
  EXPECT_EQ(names(at(nodes, "").options), (std::vector<std::string>{"-h", "--help", "-v", "--verbose", "--plugin"}));
  // Hidden options are never offered: --retry-wait is for tests, a token never goes on the line.
  EXPECT_EQ(names(at(nodes, "publish").options), (std::vector<std::string>{"-h", "--help", "--jobs", "--resume"}));
  // "set token" takes no argument because its only positional, TOKEN, is hidden; "set" has a
  // subcommand but no positional of its own.
  EXPECT_FALSE(at(nodes, "set token").takesArguments);
  EXPECT_TRUE(at(nodes, "publish").takesArguments);
  EXPECT_FALSE(at(nodes, "set").takesArguments);
}

TEST_F(Completion, OptionsThatTakeTheNextWordIncludingThoseOfTheCommandsAbove) {
  const auto nodes = host::completionNodes(app_);
  // At the root only --plugin takes a value, since -v is a flag; lower down the list also carries
  // the valued options of every command above, so "set token" still has --plugin.
  EXPECT_EQ(at(nodes, "").valued, std::vector<std::string>{"--plugin"});
  // --resume may go without its value: the word after it is a photo.
  EXPECT_EQ(at(nodes, "publish").valued, (std::vector<std::string>{"--plugin", "--jobs"}));
  EXPECT_EQ(at(nodes, "set token").valued, std::vector<std::string>{"--plugin"});
}

TEST_F(Completion, DescriptionsAreTheirFirstPartWithoutWhatTheParenthesesHold) {
  const auto nodes = host::completionNodes(app_);
  const auto& options = at(nodes, "").options;
  const auto verbose = std::find_if(options.begin(), options.end(), [](const auto& w) { return w.name == "-v"; });
  ASSERT_NE(verbose, options.end());
  // The description "Say more (...)" is cut at the parenthesis and the space before it is dropped.
  EXPECT_EQ(verbose->description, "Say more");
}

// What a value is, read from how the option names it; a URL or seconds get nothing, not files.
TEST(CompletionValues, AreReadFromTheNamesOfValuesAndTheRangesOfNumbers) {
  CLI::App app("A program.", "prog");
  std::string text;
  int number = 1;
  auto* publish = app.add_subcommand("publish", "Publish");
  publish->add_option("--portfolio", text, "Where")->type_name("PORTFOLIO_ID");
  publish->add_option("--resume", text, "Resume")->expected(0, 1)->type_name("[BATCH_ID]");
  publish->add_option("--jobs", number, "At a time")->check(CLI::Range(1, 32));
  publish->add_option("--linger", number, "Seconds")->check(CLI::Range(0, 86400));
  publish->add_option("--watch", text, "A folder")->type_name("FOLDER");
  publish->add_option("--title", text, "A title");
  publish->add_option("FILE", text, "Photos");
  auto* use = app.add_subcommand("use", "Choose");
  use->add_option("PORTFOLIO_ID", text, "Which")->required();
  auto* url = app.add_subcommand("url", "An address");
  url->add_option("URL", text, "The address")->required();

  using Kind = CompletionNode::Values::Kind;
  const auto nodes = host::completionNodes(app);
  const auto& values = at(nodes, "publish").optionValues;
  // Only options that get a kind are in the map: --title has neither a value name nor a range, and
  // --linger's range does not give it one. The value name "[BATCH_ID]" is still read as batches
  // despite its brackets.
  const std::map<std::string, CompletionNode::Values> expected = {{"--portfolio", {Kind::portfolios}},
                                                                  {"--resume", {Kind::batches}},
                                                                  {"--jobs", {Kind::numbers, 1, 32}},
                                                                  {"--watch", {Kind::folders}}};
  EXPECT_EQ(values, expected);
  // Positionals are read the same way: FILE gives files and PORTFOLIO_ID gives portfolios.
  EXPECT_EQ(at(nodes, "publish").arguments.kind, Kind::files);
  EXPECT_EQ(at(nodes, "use").arguments.kind, Kind::portfolios);
  // URL still takes an argument, but with kind none the shells offer nothing for it rather than
  // file names.
  EXPECT_TRUE(at(nodes, "url").takesArguments);
  EXPECT_EQ(at(nodes, "url").arguments.kind, Kind::none);
}

// Each script as its own shell reads it: `-n` parses without running anything.
TEST_F(Completion, QuotesAndShellWordsInDescriptionsLeaveEachScriptWellFormed) {
  // The description holds both quote kinds, a backslash, command substitution in both forms and a
  // semicolon, each of which would break or end a script that did not escape it.
  app_.add_subcommand("quote", "It's \"quoted\" \\ and $(touch ran) `touch ran` ; exit 1");
  const auto nodes = host::completionNodes(app_);
  const testing_host::ScratchDir folder;
  for (const auto& [shell, program] :
       {std::pair{host::Shell::bash, "/bin/bash"}, std::pair{host::Shell::zsh, "/bin/zsh"},
        std::pair{host::Shell::fish, "/usr/bin/fish"}}) {
    const std::string script = host::completionScript("prog", nodes, shell);
    EXPECT_NE(script.find("quote"), std::string::npos) << program;
    const auto file = folder.path() / fs::path(program).filename();
    std::ofstream(file) << script;
    // -n only parses, so touch never runs; a nonzero status means the generated script is not
    // valid for that shell, and its error output goes into the failure message.
    const auto checked = testing_host::runProgram(program, {"-n", file.string()}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(checked.exitStatus, 0) << program << ": " << checked.err;
  }
}

}  // namespace
