#include <benchmark/benchmark.h>

#include "platform/System.hpp"

static void BM_ClockNow(benchmark::State& state) {
    auto& clock = *velko::platform::system().clock;
    for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}
BENCHMARK(BM_ClockNow);
