/*
 * Prints a command's result on stdout once settleRecords has put every earlier record on the
 * screen: the JSON document indented by two spaces, or the text as given. Also maps a Remedy to
 * the command to run.
 */
#include "host/cli/output.h"

#include <cstdio>

namespace host {

void print(Console& console, Output output, const nlohmann::json& document, const std::string& text) {
  console.settleRecords();
  if (output == Output::json) {
    // With error_handler_t::replace, invalid UTF-8 in a string is replaced instead of making dump
    // throw.
    std::fputs((document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  } else if (!text.empty()) {
    std::fputs(text.c_str(), stdout);
  }
  std::fflush(stdout);
}

std::string hintFor(Remedy remedy) {
  switch (remedy) {
    case Remedy::credential:
      return "Sign in with: plinthmark connect, or give a personal access token with: plinthmark set token";
    case Remedy::choosePortfolio:
      return "Choose one with: plinthmark use ID (plinthmark portfolios lists them).";
    case Remedy::nameBatch:
      return "Name the batch to go on with: plinthmark publish --resume ID (plinthmark batches lists them).";
    case Remedy::none:
      break;
  }
  return "";
}

}  // namespace host
