// `plinthmark batches`: the batches in the journal, newest first, with their counts.
#pragma once

#include "host/cli/console.h"
#include "host/cli/output.h"

namespace host {

int listBatches(Console& console, Output output);

}  // namespace host
