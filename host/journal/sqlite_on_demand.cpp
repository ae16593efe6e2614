// SQLite is loaded the first time a batch journal is opened: only publishing and the list of batches
// keep one, and every other command starts without the dynamic loader mapping and binding it.
#include <string>

#include "host/journal/batch_journal.h"

namespace {

constexpr const char* kLibrary = "libsqlite3.so.0";
std::string loadFailure;

// A journal that cannot be opened leaves the batch unjournalled, which publishing survives.
[[noreturn]] void unavailable() {
  throw host::JournalError("SQLite, which keeps the batch journal, could not be loaded (" + loadFailure + ").");
}

}  // namespace

#define ON_DEMAND_TAG sqlite
#define ON_DEMAND_SYMBOLS "sqlite_symbols.inc"
#include "host/core/on_demand_stubs.inc"
