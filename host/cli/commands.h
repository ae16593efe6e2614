// The terminal's commands: each asks the host session for what the user typed and prints the outcome
// as text or, with --json, as one JSON document on stdout.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/console.h"
#include "host/cli/output.h"
#include "host/session/host_session.h"

namespace host {

class Commands {
 public:
  Commands(HostSession& session, Console& console, Output output);

  int status();
  int connect();
  int disconnect();
  int setBaseURL(const std::string& url);
  int setToken(const std::optional<std::string>& token);
  int portfolios();
  int use(const std::string& portfolioID);
  // Remembers how photos are rendered from now on.
  int setRendering(const RenderChoices& choices);

 private:
  int pressButton(const std::string& identifier);
  void print(const nlohmann::json& document, const std::string& text);

  HostSession& session_;
  Console& console_;
  Output output_;
};

}  // namespace host
