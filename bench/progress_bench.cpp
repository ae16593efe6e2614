// The terminal's progress block: the cost of one photo's change in a batch of 100 photos, of 10,000
// and of 100,000, which should be the same.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "host/cli/progress_block.h"

namespace {

void BM_ProgressChange(benchmark::State& state) {
  const auto photos = static_cast<std::size_t>(state.range(0));
  std::FILE* screen = std::fopen("/dev/null", "w");
  host::Terminal terminal;
  terminal.errorIsTerminal = true;
  terminal.rows = 50;
  terminal.columns = 120;
  host::Console console(terminal, screen);
  host::ProgressBlock block(console, photos);
  // The batch half done, as the changes below find it.
  host::PhotoState photo;
  for (std::size_t i = 0; i < photos / 2; ++i) {
    photo.index = i;
    photo.file = "/home/someone/Pictures/trip/IMG_" + std::to_string(i) + ".jpg";
    photo.attempt = 1;
    photo.stage = host::PhotoStage::published;
    block.photoChanged(photo);
  }
  std::size_t next = photos / 2;
  int step = 0;
  for (auto _ : state) {
    // A photo starts, reports its progress, and is published.
    photo.index = next;
    photo.file = "/home/someone/Pictures/trip/IMG_" + std::to_string(next) + ".jpg";
    photo.attempt = 1;
    photo.stage = step == 2 ? host::PhotoStage::published : host::PhotoStage::publishing;
    photo.progress = step == 1 ? "Publishing IMG_" + std::to_string(next) + ".jpg" : "";
    block.photoChanged(photo);
    if (++step == 3) {
      step = 0;
      if (++next == photos) next = photos / 2;
    }
  }
  std::fclose(screen);
}
BENCHMARK(BM_ProgressChange)->Arg(100)->Arg(10'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
