#include "plugin/plugin.h"
#include "plugin/plugin_error.h"

// Publishing arrives with the upload work; until then it says so.
std::shared_ptr<COPluginActionPublishResult> PlinthmarkCaptureOnePlugin::startPublishingTask(
    const COFileHandlingPluginTask&, COError* error, const COProgressBlock&) {
  fillHostError(error, PlinthmarkPluginError::network("Publishing is not yet available."));
  return nullptr;
}
