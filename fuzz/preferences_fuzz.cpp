// The reading of a preferences domain from files a person or another program may have written:
// the preferences file and the journal of a record. The input is both, split at the first NUL
// byte. Reading never throws; the quick way of reading a journal line agrees with a JSON parser.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/defaults.h"
#include "platform/defaults_format.h"
#include "tests/support/temp_folder.h"

namespace {

std::filesystem::path folder;

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What a general JSON parser makes of the line, for comparison.
bool referenceMerge(std::string_view line, nlohmann::json::object_t& entries) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return false;
  }
  for (auto& [key, value] : parsed.get_ref<nlohmann::json::object_t&>()) entries.insert_or_assign(key, value);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  static const testing_support::TempFolder scratch;  // removed when the run ends with exit()
  folder = scratch.path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const auto preferences = input.substr(0, split);
  const auto journal = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  // Every line of the journal: the quick reading and the parser's agree.
  std::size_t start = 0;
  for (std::size_t end; (end = journal.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const auto line = journal.substr(start, end - start);
    nlohmann::json::object_t quick{{"seed", "s"}}, reference{{"seed", "s"}};
    const bool took = platform::defaults_format::mergeJournalLine(line, quick);
    if (took != referenceMerge(line, reference) || quick != reference) std::abort();
  }

  // The whole domain from files, as a new process reads it; writes what it read back out.
  std::filesystem::remove_all(folder / "d");
  std::filesystem::create_directories(folder / "d");
  const auto file = folder / "d" / "preferences.json";
  writeFile(file, preferences);
  if (split != std::string_view::npos) writeFile(folder / "d" / "preferences.record.jsonl", journal);
  platform::Defaults defaults(file);
  for (const char* key : {"baseUrl", "record", "publishedRemoteIds"}) {
    if (auto value = defaults.objectForKey(key)) (void)value->dump();
    (void)defaults.stringForKey(key);
    (void)defaults.doubleForKey(key);
    if (auto record = defaults.dictionaryForKey(key)) (void)nlohmann::json(*record).dump();
  }
  nlohmann::json::object_t entries;
  const auto read = platform::defaults_format::readJournal(journal, entries);
  if (read.consumed > journal.size() || read.rejected > read.lines) std::abort();
  return 0;
}
