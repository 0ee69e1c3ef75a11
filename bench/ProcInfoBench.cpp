/*
 * Times the process queries one at a time and in the combination that a tick uses, so a slow tick
 * can be traced to listing, path, usage or parsing. The listing benchmarks go over the live
 * process table, so their figures grow with the number of processes running. The user name and
 * argument area benchmarks repeat one fixed input.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>

#include "ProcInfo.hpp"
#include "platform/System.hpp"

using namespace velko;

// What the sampler does for every process on every tick: list, identify, count.
static void BM_AllPidsPathUsage(benchmark::State& state) {
    size_t processes = 0;
    for (auto _ : state) {
        auto pids = ProcInfo::allPids();
        processes += pids.size();
        for (int32_t pid : pids) {
            benchmark::DoNotOptimize(ProcInfo::path(pid));
            benchmark::DoNotOptimize(ProcInfo::usage(pid));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(processes));
    state.counters["processes"] = benchmark::Counter(static_cast<double>(processes) /
                                                     static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AllPidsPathUsage)->Unit(benchmark::kMillisecond);

static void BM_AllPids(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ProcInfo::allPids());
}
BENCHMARK(BM_AllPids)->Unit(benchmark::kMicrosecond);

static void BM_UsageOwnProcess(benchmark::State& state) {
    int32_t self = ::getpid();
    for (auto _ : state) benchmark::DoNotOptimize(ProcInfo::usage(self));
}
BENCHMARK(BM_UsageOwnProcess)->Unit(benchmark::kMicrosecond);

static void BM_UserNameCached(benchmark::State& state) {
    // Looks the user up once before the timing, so the loop measures repeat lookups and not the
    // first one.
    ProcInfo::userName(0);
    for (auto _ : state) benchmark::DoNotOptimize(ProcInfo::userName(0));
}
BENCHMARK(BM_UserNameCached);

// A typical argument area: a few arguments and a few dozen environment entries.
static void BM_ParseArgumentArea(benchmark::State& state) {
    int32_t argc = 4;
    std::string area(sizeof argc, '\0');
    std::memcpy(area.data(), &argc, sizeof argc);
    // The length is given because a plain C string would stop at the first NUL: 16 characters of
    // path and 4 NULs of padding make 20.
    area += std::string("/usr/bin/python3\0\0\0\0", 20);
    for (const char* a : {"python3", "-m", "http.server", "8000"}) area += std::string(a) + '\0';
    for (int i = 0; i < 40; ++i)
        area += "VARIABLE_" + std::to_string(i) + "=/some/value/of/a/typical/length" + '\0';
    area += std::string("\0executable_path=/usr/bin/python3\0", 35);
    for (auto _ : state) benchmark::DoNotOptimize(ProcInfo::parseArgumentArea(area));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * area.size()));
}
BENCHMARK(BM_ParseArgumentArea);
