// Words that the terminal and the page both say about the same event, written once so that the
// two faces never tell a photographer two different things. Each face frames them its own way (a
// line of the terminal's, a sentence on the page).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/publishing/publish_batch.h"
#include "host/session/hot_folder.h"
#include "host/watch/folder_events.h"

namespace host {

// Why a watch left a file alone; `asIs` when only JPEG files are taken as they are.
std::string leftAloneReason(SkipReason reason, bool asIs);

// What a watch did, as it ends: "2 published, 1 failed, 3 left for the next start".
std::string watchCount(const WatchTotals& totals);

// How a batch ended.

// Why a batch gave up: "The service is not answering", or "Photo after photo failed alike": a
// sentence's start.
std::string gaveUpReason(const Outage& outage);

// The same, inside a sentence: "not started (the service is not answering)".
std::string gaveUpCause(const Outage& outage);

// The reason and what is left: "The service is not answering; 3 photos are left". Each face adds
// how to publish them (a command to run, a button to press).
std::string gaveUpSentence(const Outage& outage, std::size_t left);

// Why a batch never started a photo, inside a sentence: it gave up (`outage`), else its Stop was
// pressed ("publishing was stopped").
std::string notStartedCause(const std::optional<Outage>& outage);

}  // namespace host
