// The two files a preferences domain is kept in, as bytes: the domain itself (one JSON object,
// indented for a person to read) and the journal of a dictionary that grows with use (one JSON
// object per line, each line's members merged over the ones before).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::defaults_format {

// The domain a preferences file holds: an empty file is an empty domain; anything but a JSON
// object is nothing (the caller sets such a file aside).
std::optional<nlohmann::json::object_t> parseDomain(std::string_view bytes);
std::string domainText(const nlohmann::json::object_t& domain);

// One journal line, with its line break.
std::string journalLine(std::string_view key, std::string_view value);

struct JournalRead {
  std::size_t consumed = 0;  // bytes of whole lines; a last line without its break is not yet written
  std::size_t lines = 0;
  std::size_t rejected = 0;  // lines that are not a JSON object of strings, left out
};
// Merges the whole lines of `bytes` into `entries`, in order.
JournalRead readJournal(std::string_view bytes, nlohmann::json::object_t& entries);

// One line (without its break) merged into `entries`; false, and `entries` untouched, for
// anything but a JSON object whose members are all strings.
bool mergeJournalLine(std::string_view line, nlohmann::json::object_t& entries);

// The same rules for a reader that keeps less than the whole dictionary. Each whole line of `bytes`
// that is not blank, without its break, in order: `take` says whether it was an entry of strings.
JournalRead forEachJournalLine(std::string_view bytes, const std::function<bool(std::string_view line)>& take);
// Each member of one line, in order; false, and nothing visited, for anything but a JSON object
// whose members are all strings.
bool forEachJournalEntry(std::string_view line,
                         const std::function<void(std::string_view key, std::string_view value)>& visit);

}  // namespace platform::defaults_format
