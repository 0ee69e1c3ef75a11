/*
 * Times a single read() of each system reader on the live machine, so the figures depend on its
 * hardware. Each reader is built before the loop and kept for the whole run, so construction is
 * not timed and any state it holds carries over from read to read. There is no warm-up: the first
 * read is timed with the rest.
 */
#include <benchmark/benchmark.h>

#include "velko/SystemReaders.hpp"

using namespace velko;

// One read of each reader against this machine, as the monitor does on a tick.
static void BM_CPURead(benchmark::State& state) {
    CPUReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_CPURead)->Unit(benchmark::kMicrosecond);

static void BM_MemoryRead(benchmark::State& state) {
    MemoryReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_MemoryRead)->Unit(benchmark::kMicrosecond);

// Both reads in one iteration, to set against the sum of the two separate benchmarks above.
static void BM_CPUAndMemoryRead(benchmark::State& state) {
    CPUReader cpu;
    MemoryReader memory;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu.read());
        benchmark::DoNotOptimize(memory.read());
    }
}
BENCHMARK(BM_CPUAndMemoryRead)->Unit(benchmark::kMicrosecond);

static void BM_GPURead(benchmark::State& state) {
    GPUReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_GPURead)->Unit(benchmark::kMicrosecond);

static void BM_BatteryRead(benchmark::State& state) {
    BatteryReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_BatteryRead)->Unit(benchmark::kMicrosecond);

static void BM_PowerRead(benchmark::State& state) {
    PowerReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_PowerRead)->Unit(benchmark::kMicrosecond);

static void BM_SensorRead(benchmark::State& state) {
    SensorReader reader;
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_SensorRead)->Unit(benchmark::kMicrosecond);
