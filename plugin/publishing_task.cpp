#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "log/plinthmark_log.h"
#include "platform/unicode.h"
#include "platform/url.h"
#include "plugin/plugin.h"
#include "plugin/plugin_error.h"
#include "service/api/media.h"
#include "service/core/config.h"
#include "service/core/contract.h"
#include "service/core/errors.h"
#include "service/core/messages.h"
#include "service/core/prefs.h"

namespace {

constexpr std::string_view kAlertTitle = "Plinthmark";
constexpr std::string_view kPathSegmentKeep = "!$&'()*+,;=:@";
constexpr std::string_view kRetrySuffix = " Publish again when online; the same photo will not be duplicated.";

// Retryable failures tell the user that publishing again is safe, unless they already say so.
std::string withRetryAdvice(std::string message, std::int64_t status) {
  if (PlinthmarkAPI::isRetryablePublishFailure(message, status) &&
      platform::unicode::lowercase(message).find("publish again") == std::string::npos) {
    message += kRetrySuffix;
  }
  return message;
}

void reportProgress(const COProgressBlock& progress, const COPluginTask& task, std::uint64_t completed,
                    const std::string& message) {
  if (progress) progress(task, completed, 1, message);
}

// Logs, tells the user and returns the error for the host. Only a service message may be headed
// as retryable; anything else is a plain failure whatever its wording. `status`: of the service's
// error reply, when the message was made from one.
PlinthmarkPluginError publishFailure(std::string message, bool fromService, const std::string& portfolioID,
                                     bool credential = false, std::int64_t status = 0) {
  message = withRetryAdvice(std::move(message), status);
  const bool retryable = PlinthmarkAPI::isRetryablePublishFailure(message, status);
  PlinthmarkLog::write(
      {{"event", "publish_failed"}, {"portfolio_id", portfolioID}, {"error", message}, {"retryable", retryable}},
      "warn");
  const std::string heading = fromService && retryable ? "Publish failed (retryable)" : "Publish failed";
  PlinthmarkCaptureOnePlugin::showAlert(std::string(kAlertTitle), heading + "\n\n" + message, COAlertStyle::critical);
  return PlinthmarkPluginError::network(std::move(message), retryable, credential);
}

std::string attachDetail(const PlinthmarkMediaCreateResponse& response) {
  std::string detail = *response.portfolioAttachError;
  if (response.portfolioAttachCode && !response.portfolioAttachCode->empty()) {
    detail += " [" + *response.portfolioAttachCode + "]";
  }
  return detail;
}

std::shared_ptr<COPluginActionPublishResult> publish(const COFileHandlingPluginTask& task,
                                                     const COProgressBlock& progress) {
  if (!task.action() || !task.action()->isEqualToPluginAction(*PlinthmarkCaptureOnePlugin::publishAction())) {
    throw PlinthmarkPluginError::invalidAction();
  }
  if (task.files().empty()) throw PlinthmarkPluginError::invalidTaskFiles();
  const std::string& path = task.files().front();
  const std::string portfolioID = PlinthmarkCaptureOnePlugin::resolvedPortfolioID(task.settings());
  if (portfolioID.empty())
    throw PlinthmarkPluginError::invalidSettings(std::string(PlinthmarkAPI::kChoosePortfolioMessage));

  // The link names the service the photo went to, read once with the address the upload uses:
  // another program may point the preferences elsewhere meanwhile.
  const PlinthmarkPrefs::PinnedBaseURL pin;

  const std::filesystem::path file(path);
  const std::string fileName = file.filename().string();
  const std::string title = file.stem().string();

  reportProgress(progress, task, 0, "Publishing " + fileName);

  // The body sent is the version of the file the key was taken from, or nothing whole is sent.
  std::optional<KeyedFile> keyed;
  const std::string key = PlinthmarkAPI::idempotencyKey(path, portfolioID, &keyed);
  PlinthmarkMediaCreateResponse response;
  try {
    response = PlinthmarkAPI::createMedia(path, portfolioID, title, key, keyed);
  } catch (const PlinthmarkAPIError& failure) {
    throw publishFailure(failure.message, /*fromService=*/true, portfolioID, needsCredential(failure), failure.status);
  } catch (const std::exception& failure) {
    throw publishFailure(localizedDescription(failure), /*fromService=*/false, portfolioID, needsCredential(failure));
  } catch (...) {
    throw publishFailure("The operation couldn\u2019t be completed.", /*fromService=*/false, portfolioID);
  }

  // The service has the photo: failing to note that here must not report it as failed, or the user
  // would be told to publish what is already published.
  std::vector<std::string> warnings;
  try {
    PlinthmarkPrefs::recordRemoteMediaID(response.id, key);
  } catch (const std::exception& failure) {
    const std::string warning = "Published " + fileName + ", but could not record it: " + localizedDescription(failure);
    PlinthmarkLog::write({{"event", "record_failed"}, {"media_id", response.id}, {"error", warning}}, "warn");
    warnings.push_back(warning);
    PlinthmarkCaptureOnePlugin::showAlert(std::string(kAlertTitle), warning, COAlertStyle::warning);
  }
  PlinthmarkLog::write({{"event", "publish_ok"},
                        {"media_id", response.id},
                        {"portfolio_id", portfolioID},
                        {"portfolio_media_id", response.portfolioMediaId.value_or("")},
                        {"idempotency_key", key}},
                       "info");

  if (response.portfolioAttachError && !response.portfolioAttachError->empty()) {
    const std::string detail = attachDetail(response);
    PlinthmarkLog::write({{"event", "portfolio_attach_error"},
                          {"media_id", response.id},
                          {"portfolio_id", portfolioID},
                          {"error", detail},
                          {"code", response.portfolioAttachCode.value_or("")}},
                         "warn");
    // The photo is on the service; the user only needs to know it is not in the portfolio.
    warnings.push_back("Uploaded, but portfolio attach reported: " + detail);
    PlinthmarkCaptureOnePlugin::showAlert(std::string(kAlertTitle), warnings.back(), COAlertStyle::warning);
  }

  reportProgress(progress, task, 1, "Published " + fileName);

  // The identifier is one path segment: a "/", "?" or "#" in it must not point the link elsewhere.
  const auto link = PlinthmarkConfig::apiURL(std::string(PlinthmarkContract::kDashboardPortfolioPath) +
                                             platform::percentEncode(portfolioID, kPathSegmentKeep));
  auto result = std::make_shared<COPluginActionPublishResult>(link.absoluteString(), "Published to Plinthmark.");
  std::string warning;
  for (const auto& each : warnings) warning += (warning.empty() ? "" : "\n") + each;
  result->setWarning(std::move(warning));
  return result;
}

}  // namespace

std::string PlinthmarkCaptureOnePlugin::resolvedPortfolioID(const std::optional<COSettingsDictionary>& settings) {
  if (settings) {
    const auto it = settings->find("portfolio-id");
    if (it != settings->end() && it->second.is_string()) {
      std::string chosen = platform::unicode::trim(it->second.get_ref<const std::string&>());
      if (!chosen.empty()) return chosen;
    }
  }
  return PlinthmarkPrefs::lastPortfolioID().value_or("");
}

std::shared_ptr<COPluginActionPublishResult> PlinthmarkCaptureOnePlugin::startPublishingTask(
    const COFileHandlingPluginTask& task, COError* error, const COProgressBlock& progress) {
  // Nothing may escape into the host: every failure becomes the error out-parameter.
  try {
    return publish(task, progress);
  } catch (const std::exception& failure) {
    fillHostError(error, failure);
  } catch (...) {
    fillHostError(error, PlinthmarkPluginError::network("The operation couldn\u2019t be completed."));
  }
  return nullptr;
}
