/*
 * Answers the host's publishing calls: which action to offer, how a selection splits into tasks
 * and how files are rendered first; it also turns exceptions into the host's error record.
 * tasksForAction accepts only the action instance that publishAction keeps for the whole process.
 * needsCredential and fillHostError read a failure's dynamic type in the same order: plugin error,
 * HTTP status, API error, then anything else.
 */
#include "plugin/plugin.h"

#include <mutex>

#include "platform/bundle.h"
#include "plugin/plugin_error.h"
#include "service/core/errors.h"
#include "service/core/messages.h"

namespace {

std::shared_ptr<const COPluginAction> makePublishAction() {
  auto action = std::make_shared<COPluginAction>("Publish to Plinthmark");
  action->setIdentifier("com.plinthmark.captureone.publish");
  // The icon is a nicety: a missing or unreadable file leaves the action without an image.
  static const int anchor = 0;
  const auto bundle = platform::Bundle::containing(&anchor);
  if (const auto icon = bundle.urlForResource("PlinthmarkCaptureOneIcon", "icns")) {
    if (auto image = COImage::fromIconFile(icon->string())) action->setImage(std::move(image));
  }
  return action;
}

}  // namespace

const std::shared_ptr<const COPluginAction>& PlinthmarkCaptureOnePlugin::publishAction() {
  // Made once and never released: hosts compare every action they hand back against this one.
  static std::once_flag once;
  // The pointer is never deleted, so no destructor runs at exit and the action survives static
  // teardown.
  static std::shared_ptr<const COPluginAction>* action = nullptr;
  // call_once builds exactly one action even when several threads make the first call together.
  std::call_once(once, [] { action = new std::shared_ptr<const COPluginAction>(makePublishAction()); });
  return *action;
}

std::vector<std::shared_ptr<const COPluginAction>> PlinthmarkCaptureOnePlugin::publishingActionsFileCount(
    std::uint64_t fileCount, COError* /*error*/) {
  // No files means no action; any positive count gets the single publish action.
  if (fileCount == 0) return {};
  return {publishAction()};
}

std::optional<std::vector<std::shared_ptr<COFileHandlingPluginTask>>> PlinthmarkCaptureOnePlugin::tasksForAction(
    const std::shared_ptr<const COPluginAction>& action, const std::vector<std::string>& files, COError* error) {
  // A null or foreign action fills the host error with invalidAction and returns no task list.
  if (!action || !action->isEqualToPluginAction(*publishAction())) {
    fillHostError(error, PlinthmarkPluginError::invalidAction());
    return std::nullopt;
  }
  // One image, one task, one upload: the selection is never batched.
  std::vector<std::shared_ptr<COFileHandlingPluginTask>> tasks;
  tasks.reserve(files.size());
  // Each task keeps the host's action pointer and one file, so three selected files give three
  // tasks.
  for (const auto& path : files) tasks.push_back(std::make_shared<COFileHandlingPluginTask>(action, std::vector{path}));
  return tasks;
}

std::optional<COProcessSettings> PlinthmarkCaptureOnePlugin::processingSettingsForAction(
    const COPluginAction& /*action*/, COError* /*error*/) {
  return COProcessSettings{
      {COSupportedFileFormatsKey, COValue::array({COFileFormatJPEG})},
      {COProcessFileFormatKey, COFileFormatJPEG},
      {COProcessScaleMethodKey, COScaleMethodLongEdge},
      {COProcessLongEdgeScaleKey,
       COValue{{COProcessScaleLengthKey, std::uint64_t{2048}}, {COProcessScaleUnitKey, COScaleUnitPixels}}},
  };
}

COProcessingSettingsVisibilityOptions PlinthmarkCaptureOnePlugin::processingSettingsVisibilityForAction(
    const COPluginAction& /*action*/) {
  // ~0 sets every bit of the visibility mask, so all processing options stay visible.
  return ~COProcessingSettingsVisibilityOptions{0};
}

void PlinthmarkCaptureOnePlugin::showAlert(const std::string& title, const std::string& message, COAlertStyle style) {
  COHostServices* host = COHostServices::current();
  if (host == nullptr) return;  // no host to show it: nothing can be put in front of the user
  const auto present = [&] { host->runModalAlert(title, message, style); };
  if (host->isMainThread()) {
    present();
  } else {
    host->runOnMainThreadSync(present);
  }
}

// Only a status of exactly 401 counts. A 403, or an API error whose message differs from
// kNoCredentialMessage, gives false.
bool needsCredential(const std::exception& failure) {
  if (const auto* plugin = dynamic_cast<const PlinthmarkPluginError*>(&failure)) return plugin->needsCredential();
  if (const auto* status = dynamic_cast<const HTTPStatusError*>(&failure)) return status->statusCode == 401;
  if (const auto* api = dynamic_cast<const PlinthmarkAPIError*>(&failure)) {
    return api->message == PlinthmarkAPI::kNoCredentialMessage;
  }
  return false;
}

// Retryable is written only for plugin errors; for other kinds the caller's record keeps its own
// value.
void fillHostError(COError* error, const std::exception& failure) {
  if (error == nullptr) return;
  error->localizedDescription = localizedDescription(failure);
  error->needsCredential = needsCredential(failure);
  if (const auto* plugin = dynamic_cast<const PlinthmarkPluginError*>(&failure)) {
    error->domain = "com.plinthmark.captureone.PlinthmarkPluginError";
    // The code is the Kind's position: invalidSettings 0, network 1, invalidAction 2,
    // invalidTaskFiles 3.
    error->code = static_cast<std::int64_t>(plugin->kind());
    error->retryable = plugin->retryable();
  } else if (const auto* status = dynamic_cast<const HTTPStatusError*>(&failure)) {
    error->domain = "com.plinthmark.captureone.HTTPStatusError";
    error->code = status->statusCode;
  } else if (dynamic_cast<const PlinthmarkAPIError*>(&failure) != nullptr) {
    error->domain = "com.plinthmark.captureone.PlinthmarkAPIError";
    error->code = 0;
  } else {
    error->domain = "com.plinthmark.captureone";
    error->code = -1;
  }
}
