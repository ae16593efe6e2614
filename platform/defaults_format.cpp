#include "platform/defaults_format.h"

#include <algorithm>

namespace platform::defaults_format {
namespace {

// The line a writer makes, {"key":"value"} of printable ASCII without escapes, read without a
// general parser: reading a record of 100,000 entries is mostly this.
bool mergeSimpleLine(std::string_view line, nlohmann::json::object_t& entries) {
  if (line.size() < 7 || line.substr(0, 2) != "{\"" || line.substr(line.size() - 2) != "\"}") return false;
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '\\'; });
  if (!plain) return false;
  const auto keyEnd = line.find('"', 2);
  if (keyEnd == std::string_view::npos || line.substr(keyEnd, 3) != "\":\"") return false;
  const auto valueStart = keyEnd + 3;
  const auto valueEnd = line.find('"', valueStart);
  if (valueEnd != line.size() - 2) return false;
  entries.insert_or_assign(std::string(line.substr(2, keyEnd - 2)),
                           nlohmann::json(std::string(line.substr(valueStart, valueEnd - valueStart))));
  return true;
}

}  // namespace

std::optional<nlohmann::json::object_t> parseDomain(std::string_view bytes) {
  if (bytes.empty()) return nlohmann::json::object_t{};
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.get_ref<nlohmann::json::object_t&>());
}

std::string domainText(const nlohmann::json::object_t& domain) { return nlohmann::json(domain).dump(2) + "\n"; }

std::string journalLine(const std::string& key, const std::string& value) {
  return nlohmann::json(nlohmann::json::object_t{{key, value}}).dump() + "\n";
}

bool mergeJournalLine(std::string_view line, nlohmann::json::object_t& entries) {
  if (mergeSimpleLine(line, entries)) return true;
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return false;
  }
  for (auto& [key, value] : parsed.get_ref<nlohmann::json::object_t&>())
    entries.insert_or_assign(key, std::move(value));
  return true;
}

JournalRead readJournal(std::string_view bytes, nlohmann::json::object_t& entries) {
  JournalRead read;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1) {
    auto line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    read.consumed = end + 1;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    ++read.lines;
    if (!mergeJournalLine(line, entries)) ++read.rejected;
  }
  return read;
}

}  // namespace platform::defaults_format
