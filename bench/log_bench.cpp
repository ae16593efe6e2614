// Formatting a publish record (allow-list, sensitive names, redaction test, grapheme count and
// escaping) should cost microseconds.
#include <benchmark/benchmark.h>

#include "log/plinthmark_log.h"

namespace {

const PlinthmarkLog::Fields& publishRecord() {
  // Built once, so that only formatting is timed. It includes an empty value and a 64-character
  // key.
  static const PlinthmarkLog::Fields fields = {
      {"event", "publish_ok"},
      {"media_id", "0b7e6c1e-2f43-4a4f-9d1c-5c1f0b8d2a91"},
      {"portfolio_id", "pf_8c2d1e0f"},
      {"portfolio_media_id", ""},
      {"idempotency_key", "5f1a9e3c7b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d1f3a"},
  };
  return fields;
}

void BM_FormatPublishRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PlinthmarkLog::format(publishRecord(), "info"));
}
BENCHMARK(BM_FormatPublishRecord);

void BM_FormatFailureWithLongError(benchmark::State& state) {
  PlinthmarkLog::Fields fields = {{"event", "publish_failed"},
                                  {"portfolio_id", "pf_8c2d1e0f"},
                                  {"error", std::string(600, 'x') + "\n\u00e9\U0001F600"},
                                  {"retryable", true},
                                  {"access_token", "never shown"}};
  for (auto _ : state) benchmark::DoNotOptimize(PlinthmarkLog::format(fields, "warn"));
}
BENCHMARK(BM_FormatFailureWithLongError);

}  // namespace

BENCHMARK_MAIN();
