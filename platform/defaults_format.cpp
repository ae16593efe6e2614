/*
 * Turns a domain's preferences file and its journals between bytes and JSON. parseDomain and
 * domainText read and write the whole domain, and journalLine makes one appended record.
 * readJournal passes each whole line through forEachJournalLine to mergeJournalLine, which uses
 * forEachJournalEntry: the quick simpleLine reader first, then the general parser.
 */
#include "platform/defaults_format.h"

#include <algorithm>
#include <string>
#include <utility>

namespace platform::defaults_format {
namespace {

// The line a writer makes, {"key":"value"} of printable ASCII without escapes, read without a
// general parser: reading a record of 100,000 entries is mostly this. Nothing for any other line.
std::optional<std::pair<std::string_view, std::string_view>> simpleLine(std::string_view line) {
  // Seven bytes is the length of {"":""}, the shortest record.
  if (line.size() < 7 || line.substr(0, 2) != "{\"" || line.substr(line.size() - 2) != "\"}") return std::nullopt;
  // With no backslash there are no escapes, so key and value can be sliced as they stand; control
  // and non-ASCII bytes go to the general parser.
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '\\'; });
  if (!plain) return std::nullopt;
  const auto keyEnd = line.find('"', 2);
  // The key ends at its first quote, which must begin the ":" separator.
  if (keyEnd == std::string_view::npos || line.substr(keyEnd, 3) != "\":\"") return std::nullopt;
  const auto valueStart = keyEnd + 3;
  const auto valueEnd = line.find('"', valueStart);
  // A quote inside the value, as in {"a":"b"c"}, gives a valueEnd of 7 instead of 9, so the line
  // goes to the general parser.
  if (valueEnd != line.size() - 2) return std::nullopt;
  return std::pair(line.substr(2, keyEnd - 2), line.substr(valueStart, valueEnd - valueStart));
}

// Any other line as a JSON object whose members are all strings; nothing for anything else.
std::optional<nlohmann::json> generalLine(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::optional<nlohmann::json::object_t> parseDomain(std::string_view bytes) {
  if (bytes.empty()) return nlohmann::json::object_t{};
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.get_ref<nlohmann::json::object_t&>());
}

std::string domainText(const nlohmann::json::object_t& domain) { return nlohmann::json(domain).dump(2) + "\n"; }

std::string journalLine(std::string_view key, std::string_view value) {
  // dump() without indent keeps the record on one line, since newlines inside strings are escaped.
  return nlohmann::json(nlohmann::json::object_t{{std::string(key), std::string(value)}}).dump() + "\n";
}

bool forEachJournalEntry(std::string_view line,
                         const std::function<void(std::string_view key, std::string_view value)>& visit) {
  if (const auto simple = simpleLine(line)) {
    visit(simple->first, simple->second);
    return true;
  }
  const auto parsed = generalLine(line);
  if (!parsed) return false;
  for (const auto& [key, value] : parsed->get_ref<const nlohmann::json::object_t&>()) {
    // generalLine has already checked that each member is a string.
    visit(key, value.get_ref<const std::string&>());
  }
  return true;
}

bool mergeJournalLine(std::string_view line, nlohmann::json::object_t& entries) {
  return forEachJournalEntry(line, [&](std::string_view key, std::string_view value) {
    // A later line's entry replaces an earlier one of the same name.
    entries.insert_or_assign(std::string(key), nlohmann::json(std::string(value)));
  });
}

JournalRead forEachJournalLine(std::string_view bytes, const std::function<bool(std::string_view line)>& take) {
  JournalRead read;
  std::size_t start = 0;
  // A tail without its line break is never visited and stays outside consumed, so a reader can
  // resume there.
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
    auto line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    read.consumed = end + 1;
    // Blank lines are consumed but are counted neither as lines nor as rejected.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    ++read.lines;
    if (!take(line)) ++read.rejected;
  }
  return read;
}

JournalRead readJournal(std::string_view bytes, nlohmann::json::object_t& entries) {
  return forEachJournalLine(bytes, [&](std::string_view line) { return mergeJournalLine(line, entries); });
}

}  // namespace platform::defaults_format
