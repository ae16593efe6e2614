// Words that the terminal and the page both say about the same event, written once so that the
// two faces never tell a photographer two different things.
#pragma once

#include <string>

#include "host/watch/folder_events.h"

namespace host {

// Why a watch left a file alone; `asIs` when only JPEG files are taken as they are.
std::string leftAloneReason(SkipReason reason, bool asIs);

}  // namespace host
