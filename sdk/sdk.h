// The host plug-in SDK: what a host and a publishing plug-in exchange.
//
// A host loads a plug-in bundle, asks its factory for the principal object and talks to it only
// through the protocols below. The SDK lives in its own shared library so that a host and every
// plug-in it loads agree on one set of classes (one type identity for dynamic_cast, one registry of
// host services).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define CO_EXPORT __attribute__((visibility("default")))

// A value the host can store and hand back: text, numbers, booleans, arrays and dictionaries.
using COValue = nlohmann::json;
// Action settings: element identifier to stored value.
using COSettingsDictionary = std::map<std::string, COValue>;

// ---------------------------------------------------------------------------------------------
// Errors: a failing host call returns nullptr / false and fills the out-parameter when given.

struct CO_EXPORT COError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  // Whether the plug-in judges the failure worth trying again (the network or the service may
  // recover). A host that offers to try again, or tries again by itself, goes by this alone and never
  // by the wording.
  bool retryable = false;
  // Whether the failure is for want of a credential the service takes (none at all, or one it
  // refused): signing in again or another token is what helps, which a host may say.
  bool needsCredential = false;
};

// ---------------------------------------------------------------------------------------------
// Images (the stand-in for the platform's image class): an .icns file that parsed.

class CO_EXPORT COImage {
 public:
  // Loads an Apple icon file; nullptr when it is missing or not a well-formed icon.
  static std::shared_ptr<const COImage> fromIconFile(const std::string& path);

  struct Representation {
    std::string type;  // four-character element type, such as "ic07"
    std::string data;  // PNG bytes
  };
  const std::vector<Representation>& representations() const { return representations_; }

 private:
  std::vector<Representation> representations_;
};

// ---------------------------------------------------------------------------------------------
// Actions, tasks and results.

class CO_EXPORT COPluginAction {
 public:
  explicit COPluginAction(std::string displayName);  // initWithDisplayName:
  virtual ~COPluginAction();

  const std::string& displayName() const { return displayName_; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::shared_ptr<const COImage>& image() const { return image_; }
  void setImage(std::shared_ptr<const COImage> image) { image_ = std::move(image); }

  // Two actions are equal when they are the same object or carry the same non-empty identifier:
  // a host may hand back a copy of an action it kept.
  virtual bool isEqualToPluginAction(const COPluginAction& other) const;

 private:
  std::string displayName_;
  std::string identifier_;
  std::shared_ptr<const COImage> image_;
};

class CO_EXPORT COPluginTask {
 public:
  virtual ~COPluginTask();
};

class CO_EXPORT COFileHandlingPluginTask : public COPluginTask {
 public:
  COFileHandlingPluginTask(std::shared_ptr<const COPluginAction> action, std::vector<std::string> files);

  const std::shared_ptr<const COPluginAction>& action() const { return action_; }
  const std::vector<std::string>& files() const { return files_; }
  // The action's settings as the host keeps them; absent when the host has none.
  const std::optional<COSettingsDictionary>& settings() const { return settings_; }
  void setSettings(std::optional<COSettingsDictionary> settings) { settings_ = std::move(settings); }

 private:
  std::shared_ptr<const COPluginAction> action_;
  std::vector<std::string> files_;
  std::optional<COSettingsDictionary> settings_;
};

class CO_EXPORT COPluginActionPublishResult {
 public:
  COPluginActionPublishResult(std::string url, std::string message);  // initWithURL:message:
  const std::string& url() const { return url_; }
  const std::string& message() const { return message_; }
  // Set when the work was done but something around it was not (the photo is on the service but not
  // in its portfolio, say): a success the host reports with this sentence beside it. Empty otherwise.
  const std::string& warning() const { return warning_; }
  void setWarning(std::string warning) { warning_ = std::move(warning); }

 private:
  std::string url_;
  std::string message_;
  std::string warning_;
};

// ---------------------------------------------------------------------------------------------
// Processing settings: how the host renders the images it hands to a publishing plug-in.

using COProcessSettingsKey = std::string;
using COProcessSettings = std::map<COProcessSettingsKey, COValue>;
inline const COProcessSettingsKey COSupportedFileFormatsKey = "COSupportedFileFormatsKey";
inline const COProcessSettingsKey COProcessFileFormatKey = "COProcessFileFormatKey";
inline const COProcessSettingsKey COProcessScaleMethodKey = "COProcessScaleMethodKey";
inline const COProcessSettingsKey COProcessLongEdgeScaleKey = "COProcessLongEdgeScaleKey";
inline const COProcessSettingsKey COProcessScaleLengthKey = "COProcessScaleLengthKey";
inline const COProcessSettingsKey COProcessScaleUnitKey = "COProcessScaleUnitKey";

inline constexpr std::uint64_t COFileFormatJPEG = 1;
inline constexpr std::uint64_t COScaleMethodLongEdge = 5;
inline constexpr std::uint64_t COScaleUnitPixels = 0;

using COProcessingSettingsVisibilityOptions = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Settings elements.

class CO_EXPORT COSettingsItem {
 public:
  virtual ~COSettingsItem();
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::optional<COValue>& value() const { return value_; }
  void setValue(std::optional<COValue> value) { value_ = std::move(value); }

 private:
  std::string identifier_;
  std::optional<std::string> title_;
  std::optional<COValue> value_;
};

class CO_EXPORT COSettingsLabelItem : public COSettingsItem {};
class CO_EXPORT COSettingsButtonItem : public COSettingsItem {};

class CO_EXPORT COSettingsTextItem : public COSettingsItem {
 public:
  bool secure() const { return secure_; }
  void setSecure(bool secure) { secure_ = secure; }

 private:
  bool secure_ = false;
};

class CO_EXPORT COSettingsListOption {
 public:
  COSettingsListOption(COValue value, std::string title, std::shared_ptr<const COImage> image);
  const COValue& value() const { return value_; }
  const std::string& title() const { return title_; }
  const std::shared_ptr<const COImage>& image() const { return image_; }

 private:
  COValue value_;
  std::string title_;
  std::shared_ptr<const COImage> image_;
};

class CO_EXPORT COSettingsListItem : public COSettingsItem {
 public:
  std::vector<std::shared_ptr<COSettingsListOption>>& options() { return options_; }
  const std::vector<std::shared_ptr<COSettingsListOption>>& options() const { return options_; }
  void setOptions(std::vector<std::shared_ptr<COSettingsListOption>> options) { options_ = std::move(options); }

 private:
  std::vector<std::shared_ptr<COSettingsListOption>> options_;
};

class CO_EXPORT COSettingsElementsGroup {
 public:
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  std::vector<std::shared_ptr<COSettingsItem>>& elements() { return elements_; }
  const std::vector<std::shared_ptr<COSettingsItem>>& elements() const { return elements_; }
  void setElements(std::vector<std::shared_ptr<COSettingsItem>> elements) { elements_ = std::move(elements); }

 private:
  std::string identifier_;
  std::optional<std::string> title_;
  std::vector<std::shared_ptr<COSettingsItem>> elements_;
};

using COSettingsGroups = std::vector<std::shared_ptr<COSettingsElementsGroup>>;

// What the host should do after a settings change; 1 asks it to rebuild the panels.
using COSettingsCallbackAction = std::int64_t;
inline constexpr COSettingsCallbackAction COSettingsCallbackActionNone = 0;
inline constexpr COSettingsCallbackAction COSettingsCallbackActionReload = 1;
using COActionSettingsCallbackAction = std::int64_t;
using COSettingsEvent = std::int64_t;
inline constexpr COSettingsEvent COSettingsEventButtonPressed = 1;

using COSettingsCallback = std::function<void(COSettingsCallbackAction, const std::optional<COValue>&)>;
using COProgressBlock = std::function<void(const COPluginTask& task, std::uint64_t completed, std::uint64_t total,
                                           const std::string& message)>;

// ---------------------------------------------------------------------------------------------
// Protocols. A method that fails returns nullptr / an empty optional / false and fills `error`
// when it is not null.

class CO_EXPORT COFileHandling {
 public:
  virtual ~COFileHandling();
  virtual std::optional<std::vector<std::shared_ptr<COFileHandlingPluginTask>>> tasksForAction(
      const std::shared_ptr<const COPluginAction>& action, const std::vector<std::string>& files, COError* error) = 0;
};

class CO_EXPORT COVariantProcessing {
 public:
  virtual ~COVariantProcessing();
  virtual std::optional<COProcessSettings> processingSettingsForAction(const COPluginAction& action,
                                                                       COError* error) = 0;
  virtual COProcessingSettingsVisibilityOptions processingSettingsVisibilityForAction(const COPluginAction& action) = 0;
};

class CO_EXPORT COActionSettings {
 public:
  virtual ~COActionSettings();
  virtual std::optional<COSettingsGroups> settingsForAction(const COPluginAction& action,
                                                            const std::optional<COSettingsDictionary>& settings,
                                                            COError* error) = 0;
  virtual bool didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting,
                              const COPluginAction& action, const std::optional<COSettingsDictionary>& settings,
                              COActionSettingsCallbackAction* callbackAction, COError* error) = 0;
  virtual bool validateSettings(const std::optional<COSettingsDictionary>& settings, const COPluginAction& action,
                                COError* error) = 0;
  // The value the plug-in will go by for the setting `identifier` when it runs the action with these
  // settings: the stored value, or the plug-in's own fallback when there is none. None when it has no
  // value to go by (it would refuse). Lets a host show the effective choice without guessing the
  // plug-in's rules; never fails, never reaches the network. By default, the stored value itself.
  virtual std::optional<COValue> resolvedValueForSetting(const std::string& identifier, const COPluginAction& action,
                                                         const std::optional<COSettingsDictionary>& settings);
};

class CO_EXPORT COPublishingPlugin : public COFileHandling, public COVariantProcessing, public COActionSettings {
 public:
  ~COPublishingPlugin() override;
  virtual std::vector<std::shared_ptr<const COPluginAction>> publishingActionsFileCount(std::uint64_t fileCount,
                                                                                        COError* error) = 0;
  virtual std::shared_ptr<COPluginActionPublishResult> startPublishingTask(const COFileHandlingPluginTask& task,
                                                                           COError* error,
                                                                           const COProgressBlock& progress) = 0;
};

class CO_EXPORT COSettings {
 public:
  virtual ~COSettings();
  virtual std::optional<COSettingsGroups> settingsWithError(COError* error) = 0;
  virtual bool didUpdateValue(const std::optional<COValue>& value, const COSettingsItem& setting, COError* error,
                              const COSettingsCallback& callback) = 0;
  virtual bool handleEvent(COSettingsEvent event, const COSettingsItem& item, COError* error,
                           const COSettingsCallback& callback) = 0;
};

class CO_EXPORT COPluginBase {
 public:
  COPluginBase();
  virtual ~COPluginBase();
  COPluginBase(const COPluginBase&) = delete;
  COPluginBase& operator=(const COPluginBase&) = delete;
  // The principal class's runtime name, as the host shows it in its plug-in manager.
  virtual std::string className() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Host services: what a plug-in may ask of the application that loaded it.

enum class COAlertStyle : std::uint64_t { warning = 0, informational = 1, critical = 2 };

class CO_EXPORT COHostServices {
 public:
  virtual ~COHostServices();
  virtual bool isMainThread() const = 0;
  // Runs `block` on the host's main thread and returns once it has run (in place on the main thread).
  virtual void runOnMainThreadSync(const std::function<void()>& block) = 0;
  // Presents a modal alert; called on the main thread, returns when the user has dismissed it.
  virtual void runModalAlert(const std::string& messageText, const std::string& informativeText,
                             COAlertStyle style) = 0;

  // The services of the running host; a host installs them before it loads any plug-in.
  static COHostServices* current();
  static void setCurrent(COHostServices* services);
};

// ---------------------------------------------------------------------------------------------
// The bundle: a folder "<Name>.plugin/" holding "<Name>.so" and "Resources/". The shared library
// exports this one C function, which creates the principal object (owned by the caller) or returns
// nullptr; it never lets an exception escape.

extern "C" {
using COCreatePrincipalObjectFunction = COPluginBase* (*)();
}
inline constexpr const char* COCreatePrincipalObjectSymbol = "COCreatePrincipalObject";
