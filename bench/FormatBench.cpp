// The formatting functions that run for every row of every table on every tick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "velko/Format.hpp"

namespace {

std::vector<double> spreadOfSizes() {
    std::vector<double> values;
    for (double v = 1; v < 1e16; v *= 3.7) values.push_back(v);
    return values;
}

void BM_Bytes(benchmark::State& state) {
    const auto values = spreadOfSizes();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velko::Fmt::bytes(values[i++ % values.size()], 1));
    }
}
BENCHMARK(BM_Bytes);

void BM_Rate(benchmark::State& state) {
    const auto values = spreadOfSizes();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velko::Fmt::rate(values[i++ % values.size()]));
    }
}
BENCHMARK(BM_Rate);

void BM_Percent(benchmark::State& state) {
    double v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velko::Fmt::percent(v, 1));
        // Starts over after the first value above 100, so that one is formatted too.
        v = v > 100 ? 0 : v + 0.37;
    }
}
BENCHMARK(BM_Percent);

void BM_Cpu(benchmark::State& state) {
    double v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velko::Fmt::cpu(v));
        v = v > 800 ? 0 : v + 1.37;
    }
}
BENCHMARK(BM_Cpu);

void BM_Number(benchmark::State& state) {
    int64_t n = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velko::Fmt::number(n));
        // Runs 1, 10, 73, 514 and so on. Restarting above 1e12 keeps the product far below the
        // int64_t limit.
        n = n > 1'000'000'000'000 ? 1 : n * 7 + 3;
    }
}
BENCHMARK(BM_Number);

void BM_NumberMultiThreaded(benchmark::State& state) {
    // Each of the four threads formats its own constant, 1234567 to 1234570.
    int64_t n = 1234567 + state.thread_index();
    for (auto _ : state) benchmark::DoNotOptimize(velko::Fmt::number(n));
}
BENCHMARK(BM_NumberMultiThreaded)->Threads(4);

}  // namespace
