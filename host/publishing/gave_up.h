// Why a batch gave up, in the words every face says it: the terminal after `publish`, the page
// under its summary.
#pragma once

#include <cstddef>
#include <string>

#include "host/publishing/publish_batch.h"

namespace host {

// "The service is not answering", or "Photo after photo failed alike": a sentence's start.
std::string gaveUpReason(const Outage& outage);

// The same, inside a sentence: "not started (the service is not answering)".
std::string gaveUpCause(const Outage& outage);

// The reason and what is left: "The service is not answering; 3 photos are left". Each face adds
// how to publish them (a command to run, a button to press).
std::string gaveUpSentence(const Outage& outage, std::size_t left);

}  // namespace host
