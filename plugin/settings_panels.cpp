#include "plugin/plugin.h"
#include "plugin/plugin_error.h"

// The account and destination panels arrive with the sign-in work; until then they say so.
namespace {
const PlinthmarkPluginError kNotYet = PlinthmarkPluginError::invalidSettings("Settings are not yet available.");
}

std::optional<COSettingsGroups> PlinthmarkCaptureOnePlugin::settingsWithError(COError* error) {
  fillHostError(error, kNotYet);
  return std::nullopt;
}

bool PlinthmarkCaptureOnePlugin::didUpdateValue(const std::optional<COValue>&, const COSettingsItem&, COError*,
                                                const COSettingsCallback&) {
  return true;
}

bool PlinthmarkCaptureOnePlugin::handleEvent(COSettingsEvent, const COSettingsItem&, COError* error,
                                             const COSettingsCallback&) {
  fillHostError(error, kNotYet);
  return false;
}

std::optional<COSettingsGroups> PlinthmarkCaptureOnePlugin::settingsForAction(const COPluginAction&,
                                                                              const std::optional<COSettingsDictionary>&,
                                                                              COError*) {
  return COSettingsGroups{};
}

bool PlinthmarkCaptureOnePlugin::didUpdateValue(const std::optional<COValue>&, const COSettingsItem&,
                                                const COPluginAction&, const std::optional<COSettingsDictionary>&,
                                                COActionSettingsCallbackAction*, COError*) {
  return true;
}

bool PlinthmarkCaptureOnePlugin::validateSettings(const std::optional<COSettingsDictionary>&, const COPluginAction&,
                                                  COError* error) {
  fillHostError(error, kNotYet);
  return false;
}
