// A preference read of an unchanged file costs a stat, not a parse: compare reads through the
// store with a read-and-parse of the same file on every call.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "platform/defaults.h"
#include "service/core/prefs.h"

namespace {

namespace fs = std::filesystem;

// A domain the size a long-used host would have: a few hundred published records.
fs::path makeDomain() {
  static const fs::path file = [] {
    char pattern[] = "/tmp/plinthmark-prefs-bench-XXXXXX";
    fs::path dir = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-bench-bus", 1);
    auto& defaults = platform::Defaults::standard();
    defaults.setObject("lastPortfolioId", "p-123");
    defaults.setObject("baseUrl", "https://plinthmark.com");
    defaults.update([](nlohmann::json::object_t& domain) {
      nlohmann::json::object_t record;
      for (int i = 0; i < 500; ++i) record["idempotency-key-" + std::to_string(i)] = "media-" + std::to_string(i);
      domain["publishedRemoteIds"] = record;
    });
    return defaults.file();
  }();
  return file;
}

void BM_ReadUnchangedFile(benchmark::State& state) {
  makeDomain();
  for (auto _ : state) benchmark::DoNotOptimize(PlinthmarkPrefs::lastPortfolioID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadUnchangedFile);

void BM_ReadAndParseEveryTime(benchmark::State& state) {
  auto file = makeDomain();
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto domain = nlohmann::json::parse(bytes.str());
    benchmark::DoNotOptimize(domain["lastPortfolioId"].get<std::string>());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadAndParseEveryTime);

void BM_BaseURL(benchmark::State& state) {
  makeDomain();
  for (auto _ : state) benchmark::DoNotOptimize(PlinthmarkPrefs::baseURL());
}
BENCHMARK(BM_BaseURL);

}  // namespace

BENCHMARK_MAIN();
