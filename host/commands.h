// The host's commands: each is the panel event or host call the plug-in expects, and prints its
// outcome as text or, with --json, as one JSON document on stdout.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/action_store.h"
#include "host/bundle_loader.h"
#include "host/console.h"

namespace host {

enum class Output { text, json };

struct PublishOptions {
  std::optional<std::string> portfolio;  // for this run only; the stored choice stays
  int jobs = 1;                          // the command line defaults it to the cores the process may use
  bool asIs = false;
  int retries = 3;         // publications of a photo after a failure worth publishing again
  double retryWait = 1.0;  // seconds: the ceiling of the first wait before a retry
  std::vector<std::string> files;
  // Continue a batch instead of starting one: the given one, or (empty) the newest unfinished.
  std::optional<std::string> resume;
  bool resuming = false;
};

class Commands {
 public:
  Commands(PluginBundle& bundle, Console& console, ActionStore store, Output output);

  int status();
  int connect();
  int disconnect();
  int setBaseURL(const std::string& url);
  int setToken(const std::optional<std::string>& token);
  int portfolios();
  int use(const std::string& portfolioID);
  // `stop` turns true when the user asks to stop (Ctrl-C): no new photo is started after that.
  int publish(const PublishOptions& options, const std::atomic<bool>& stop);
  // The batches in the journal, newest first, with their counts.
  int batches();

 private:
  struct Account {
    std::string status;
    std::string baseURL;
    bool tokenStored = false;
  };
  Account account();
  int pressButton(const std::string& identifier);
  std::shared_ptr<const COPluginAction> publishAction(std::uint64_t fileCount);
  void print(const nlohmann::json& document, const std::string& text);

  PluginBundle& bundle_;
  Console& console_;
  ActionStore store_;
  Output output_;
};

}  // namespace host
