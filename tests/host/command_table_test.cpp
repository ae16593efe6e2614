// Which command a command line names plainly: only that one is built for the parse, and every other
// command line (help, the version, a mistake) is parsed with the whole grammar.
#include "host/cli/command_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
namespace {

struct NamedCase {
  std::vector<std::string_view> arguments;  // after the program's name
  std::optional<std::string> named;
};

TEST(NamedCommand, IsTheCommandAfterTheProgramsOwnOptionsElseNone) {
  char* noArguments[] = {nullptr};
  const std::vector<Entry> table = commandTable(nullptr, noArguments);
  const std::vector<NamedCase> cases = {
      {{"portfolios"}, "portfolios"},
      {{"status", "--json", "extra"}, "status"},  // what follows is the parser's to judge
      {{"--json", "-v", "--verbose", "--plugin", "status", "use", "pf_9f3c2a71d4e8"}, "use"},  // status: a folder
      {{"--plugin=status", "set", "base-url", "http://127.0.0.1:8080"}, "set base-url"},
      {{"complete", "portfolios"}, "complete portfolios"},
      {{"publish", "--help"}, "publish"},  // help fails the partial parse over to the whole grammar
      {{}, std::nullopt},
      {{"--help"}, std::nullopt},
      {{"-h", "status"}, std::nullopt},
      {{"-V"}, std::nullopt},
      {{"-vV", "status"}, std::nullopt},
      {{"--json=true", "status"}, std::nullopt},
      {{"--plugin"}, std::nullopt},
      {{"--", "status"}, std::nullopt},
      {{"set"}, std::nullopt},
      {{"set", "bogus"}, std::nullopt},
      {{"frobnicate", "status"}, std::nullopt},
      {{"completion", "bash"}, std::nullopt},  // its script lists every command
  };
  for (const auto& each : cases) {
    EXPECT_EQ(namedCommand(each.arguments, table), each.named) << testing::PrintToString(each.arguments);
  }
}

}  // namespace
}  // namespace host
