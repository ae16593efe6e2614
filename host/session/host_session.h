// The host session: the one place where what a face asks becomes calls of the plug-in. The terminal
// and the page both go through it, so that a rule (which action, which portfolio, whether a base URL
// may be stored, how a token is cleaned, how failures are retried, where a batch is journalled) is
// made once and holds whichever face the user typed into. A face draws and reads input; the words it
// adds (a command to run, a button to press) are its own, chosen from the Remedy a refusal carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "host/core/action_store.h"
#include "host/core/bundle_loader.h"
#include "host/core/panels.h"
#include "host/publishing/name_list.h"
#include "host/publishing/publish_batch.h"
#include "host/publishing/resumable_batch.h"
#include "host/publishing/retry_policy.h"

namespace host {

// How often, and how soon, a photo that failed for a passing reason is published again, unless a
// face is told otherwise.
struct RetryDefaults {
  int retries = kDefaultRetries;
  double firstWait = kDefaultFirstWaitSeconds;
};
inline constexpr RetryDefaults kRetryDefaults{};

// The identifiers of the account panel's elements that the host has rules for.
inline constexpr const char* kBaseURLField = "base-url";
inline constexpr const char* kTokenField = "personal-access-token";

struct AccountState {
  std::string status;
  std::string baseURL;  // the one the plug-in uses
  bool tokenStored = false;
  // Why the base URL stored in the preferences (edited by hand) is not the one used; none when it is.
  std::optional<std::string> baseURLWarning;
};

// Both panels as the plug-in draws them now, for a face that shows every element.
struct PanelsView {
  COSettingsGroups account;
  COSettingsGroups action;
  // For each pop-up of the action: what the plug-in will go by when it publishes (none when it would
  // refuse for want of one), which is not always what the pop-up lists first.
  std::map<std::string, std::optional<COValue>> resolved;
  std::optional<std::string> error;  // why a panel could not be drawn
};

// Where a panel event comes from: the plug-in's own settings, or the publishing action's.
enum class PanelScope { account, action };

// One edit of a panel element: a value for a field or a pop-up (none clears a field), or a press.
struct PanelEdit {
  std::optional<COValue> value;
  bool press = false;
};

struct PublishRequest {
  NameList files;                          // a new batch's photos
  std::optional<std::string> portfolio;    // for this run only; the stored choice stays
  bool asIs = false;                       // JPEGs handed over unchanged
  std::optional<RawRendering> raw;         // for this run only; none: the stored choice
  std::optional<MetadataPolicy> metadata;  // for this run only; none: the stored choice
  RetryDefaults retries = kRetryDefaults;
  // Continue a batch instead of starting one: the given one, or (empty) the newest unfinished.
  std::optional<std::string> resume;
  // A new batch's journal is started now, or later by the caller (startBatch) as its photos come.
  enum class Journal { now, later } journal = Journal::now;
  // With resume: the photos that failed for what their file is go again too.
  FailedPhotos failed = FailedPhotos::keep;
};

// A batch ready to run: what the plug-in was asked once, and the journal of the batch.
struct PreparedBatch {
  PublishPlan plan;
  std::unique_ptr<ResumableBatch> batch;
  std::optional<std::string> portfolio;  // where it goes
  RenderChoices rendering;               // how its photos are rendered (unless handed over as they are)
};

class HostSession {
 public:
  // Everything the session starts reads time from `clock`: the faces give the system's.
  HostSession(PluginBundle& bundle, ActionStore store, common::Clock& clock);

  PluginBundle& bundle() { return bundle_; }
  common::Clock& clock() { return clock_; }

  // The account panel.
  AccountState account();
  // A button of the account panel ("connect", "disconnect"); throws HostError with the plug-in's words.
  void press(const std::string& button);
  // Changes a field of the account panel, by the host's rules, whichever face it came from:
  // - the base URL only to an address the plug-in would use (HostError, kExitUsage, otherwise);
  // - a token, or any secret field, trimmed of white space at both ends, removed when empty, and
  //   refused (kExitUsage) when a control character is left inside.
  void setAccountField(const std::string& identifier, std::optional<std::string> value);

  // The publishing action the plug-in offers for this many files.
  std::shared_ptr<const COPluginAction> publishAction(std::uint64_t fileCount);
  // The portfolio the next publish goes to; none when the plug-in would refuse for want of one.
  std::optional<std::string> chosenPortfolio();
  // The destination panel; HostError (with Remedy::credential when that is what is missing) when the
  // plug-in cannot list the portfolios.
  DestinationPanel destinations();
  // The destination panel and the portfolio the next publish goes to, from one reading of the
  // action's settings.
  struct Destinations {
    DestinationPanel panel;
    std::optional<std::string> chosen;
  };
  Destinations destinationsAndChoice();
  // Chooses one of the portfolios the panel lists; HostError otherwise.
  DestinationPanel::Option choosePortfolio(const std::string& portfolioID);

  // Both panels, and one edit of an element the plug-in shows now; HostError (kExitUsage) for an
  // element it does not show or a value it does not offer.
  PanelsView panels();
  void edit(PanelScope scope, const std::string& identifier, const PanelEdit& edit);

  // Everything a batch needs before its first photo: a new one (journalled where the environment
  // allows, else unjournalled, which publishing survives) or the one to resume (where and as it
  // first went). HostError with the plug-in's words and a Remedy when it refuses. A new batch takes
  // the request's names over: a card's list is held once, by the batch.
  PreparedBatch prepareBatch(PublishRequest request);
  // Housekeeping after a batch: finished batches past their keeping time go.
  void pruneBatches();

  // How photos are rendered unless a run says otherwise: as the user last chose, else the defaults.
  RenderChoices renderChoices() const;
  // Remembers the choices for every face's next publish, as choosing a portfolio does.
  void setRenderChoices(const RenderChoices& choices);
  // What a run goes by: its own choice where it made one, else the stored one.
  RenderChoices renderChoicesFor(std::optional<RawRendering> raw, std::optional<MetadataPolicy> metadata) const;
  // Remembers the one choice a face changed, keeping the other as stored.
  RenderChoices chooseRendering(std::optional<RawRendering> raw, std::optional<MetadataPolicy> metadata);

 private:
  // The publishing action's settings panel as the plug-in shows it now, with what it was shown for;
  // no groups, and the plug-in's error, when it cannot show it.
  struct ActionPanel {
    std::shared_ptr<const COPluginAction> action;
    std::optional<COSettingsDictionary> settings;
    std::optional<COSettingsGroups> groups;
    COError error;
  };
  ActionPanel actionPanel();
  DestinationPanel destinationsOf(const ActionPanel& shown);
  // One value for an element of that panel, checked against what it shows.
  void editAction(const ActionPanel& shown, const std::string& identifier, const COValue& value);
  std::optional<COSettingsDictionary> actionSettings(const COPluginAction& action) const;
  bool lacksCredential(const COPluginAction& action);

  PluginBundle& bundle_;
  ActionStore store_;
  common::Clock& clock_;
};

}  // namespace host
