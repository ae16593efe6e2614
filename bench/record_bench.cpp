// What recording a publication costs with a long history behind it, and what the first read of
// the preferences costs in a new process.
//
//   record_bench --benchmark_counters_tabular=true
//
// BM_Record/N adds entries to a record that already holds N: the cost should not grow with N.
// BM_FirstRead*/N read through a new store object, as a new process does, with N entries recorded.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/defaults.h"
#include "service/core/prefs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A record of `entries` entries, as years of publishing leave it: a key and an identifier per photo.
// With `inFile`, left in the preferences file, as the record was kept before it had a journal.
fs::path domainWith(long entries, bool inFile = false) {
  char pattern[] = "/tmp/plinthmark-record-bench-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-bench-bus", 1);
  const fs::path file = folder / "plinthmark" / "preferences.json";
  platform::Defaults defaults(file);
  defaults.setObject("baseUrl", "https://plinthmark.com");
  defaults.setObject("lastPortfolioId", "pf_9f3c2a71d4e8");
  if (entries > 0) {
    nlohmann::json::object_t record;
    char key[64];
    for (long i = 0; i < entries; ++i) {
      std::snprintf(key, sizeof key, "c1-pf_9f3c2-%016lx", static_cast<unsigned long>(i) * 2654435761u);
      record[key] = "med_" + std::to_string(1000000 + i);
    }
    // Written as an older version kept it, in the file; the first record moves it to its journal.
    defaults.setObject("publishedRemoteIds", record);
    if (!inFile) defaults.setStringEntry("publishedRemoteIds", "c1-pf_9f3c2-ffffffffffffffff", "med_first");
  }
  return file;
}

void BM_Record(benchmark::State& state) {
  const auto file = domainWith(state.range(0));
  platform::Defaults defaults(file);
  std::vector<double> costs;
  long i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    defaults.setStringEntry("publishedRemoteIds", "c1-pf_bench-" + std::to_string(i++), "med_bench");
    costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(costs.begin(), costs.end());
  state.counters["entries"] = static_cast<double>(state.range(0));
  state.counters["p50_ms"] = costs[costs.size() / 2];
  state.counters["max_ms"] = costs.back();
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_Record)->Arg(0)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

// The yardstick: the record rewritten whole inside the preferences file on every publication
// (parse, change, write, two flushes), as it was kept before.
void BM_RecordRewritingTheFile(benchmark::State& state) {
  const auto file = domainWith(state.range(0), true);
  platform::Defaults defaults(file);
  long i = 0;
  for (auto _ : state) {
    defaults.update([&](nlohmann::json::object_t& domain) {
      domain["publishedRemoteIds"]["c1-pf_bench-" + std::to_string(i++)] = "med_bench";
    });
  }
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_RecordRewritingTheFile)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A small preference, which is what every command reads first.
void BM_FirstRead(benchmark::State& state) {
  const auto file = domainWith(state.range(0));
  for (auto _ : state) {
    platform::Defaults fresh(file);
    benchmark::DoNotOptimize(fresh.stringForKey("lastPortfolioId"));
  }
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_FirstRead)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole record, for a reader that wants every entry.
void BM_FirstReadOfTheRecord(benchmark::State& state) {
  const auto file = domainWith(state.range(0));
  for (auto _ : state) {
    platform::Defaults fresh(file);
    auto record = fresh.dictionaryForKey("publishedRemoteIds");
    if (!record || record->size() != static_cast<std::size_t>(state.range(0)) + 1) state.SkipWithError("short record");
    benchmark::DoNotOptimize(record);
  }
  fs::remove_all(file.parent_path().parent_path());
}
BENCHMARK(BM_FirstReadOfTheRecord)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
