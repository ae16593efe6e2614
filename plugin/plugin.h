// The principal class of the bundle: the one object the host creates and talks to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/sdk.h"

struct PlinthmarkPortfolio;

class PlinthmarkCaptureOnePlugin final : public COPluginBase, public COPublishingPlugin, public COSettings {
 public:
  PlinthmarkCaptureOnePlugin() = default;
  std::string className() const override { return "PlinthmarkCaptureOnePlugin"; }

  // COPublishingPlugin
  std::vector<std::shared_ptr<const COPluginAction>> publishingActionsFileCount(std::uint64_t fileCount,
                                                                                COError* error) override;
  std::optional<std::vector<std::shared_ptr<COFileHandlingPluginTask>>> tasksForAction(
      const std::shared_ptr<const COPluginAction>& action, const std::vector<std::string>& files,
      COError* error) override;
  std::shared_ptr<COPluginActionPublishResult> startPublishingTask(const COFileHandlingPluginTask& task, COError* error,
                                                                   const COProgressBlock& progress) override;
  std::optional<COProcessSettings> processingSettingsForAction(const COPluginAction& action, COError* error) override;
  COProcessingSettingsVisibilityOptions processingSettingsVisibilityForAction(const COPluginAction& action) override;

  // COSettings: the account panel
  std::optional<COSettingsGroups> settingsWithError(COError* error) override;
  bool didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting, COError* error,
                      const COSettingsCallback& callback) override;
  bool handleEvent(COSettingsEvent event, const COSettingsItem& item, COError* error,
                   const COSettingsCallback& callback) override;

  // COActionSettings: the destination panel
  std::optional<COSettingsGroups> settingsForAction(const COPluginAction& action,
                                                    const std::optional<COSettingsDictionary>& settings,
                                                    COError* error) override;
  bool didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting, const COPluginAction& action,
                      const std::optional<COSettingsDictionary>& settings,
                      COActionSettingsCallbackAction* callbackAction, COError* error) override;
  bool validateSettings(const std::optional<COSettingsDictionary>& settings, const COPluginAction& action,
                        COError* error) override;
  std::optional<COValue> resolvedValueForSetting(const std::string& identifier, const COPluginAction& action,
                                                 const std::optional<COSettingsDictionary>& settings) override;

  // The one action, made once per process.
  static const std::shared_ptr<const COPluginAction>& publishAction();
  // Every part of the plug-in puts a message in front of the user through this.
  static void showAlert(const std::string& title, const std::string& message, COAlertStyle style);

  static std::string resolvedPortfolioID(const std::optional<COSettingsDictionary>& settings);
  static std::optional<std::string> selectedPortfolioID(const std::optional<COSettingsDictionary>& settings,
                                                        const std::vector<PlinthmarkPortfolio>& portfolios);
};

// Turns an exception into the host's error out-parameter.
void fillHostError(COError* error, const std::exception& failure);
// Whether a failure is for want of a credential the service takes: none at all, or one it refused.
bool needsCredential(const std::exception& failure);
