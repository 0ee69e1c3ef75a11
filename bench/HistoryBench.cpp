// The history store's costs: recording on the sampler's thread, an hour of
// snapshots, one write-out, and series over a full 90 days of minute rows.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/System.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"

namespace {

using velko::HistoryRange;
using velko::HistoryStore;
using velko::Instant;
using velko::Snapshot;
using velko::SystemColumn;

constexpr Instant kStart = 1735689600;  // 2025-01-01T00:00:00Z

class BenchClock final : public velko::platform::Clock {
public:
    Instant now() override { return at; }
    double monotonic() override { return at; }
    Instant at = kStart;
};

struct TempDir {
    explicit TempDir(std::filesystem::path base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "velko-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A busy machine: `apps` app groups of two processes each.
Snapshot machine(int apps) {
    Snapshot s;
    s.cpu.total = 35;
    s.memory.used = 12'000'000'000;
    s.network.downBps = 120'000;
    s.sensors.fans.push_back(velko::FanReading{.index = 0, .rpm = 2100});
    for (int a = 0; a < apps; ++a) {
        velko::AppGroup g;
        g.id = "app." + std::to_string(a);
        g.name = "Application number " + std::to_string(a);
        for (int p = 0; p < 2; ++p) {
            velko::ProcessSample ps;
            ps.pid = a * 2 + p + 100;
            ps.name = g.name + (p ? " Helper" : "");
            ps.path = "/usr/lib/" + g.id + "/bin/" + ps.name;
            ps.user = "someone";
            ps.cpu = 0.5 * p + a % 7;
            ps.memory = 50'000'000u + static_cast<uint64_t>(a) * 1000;
            ps.powerW = 0.1;
            ps.diskWriteBps = 1000;
            ps.netInBps = 500;
            g.processes.push_back(ps);
        }
        s.apps.push_back(std::move(g));
    }
    return s;
}

struct ClockFixture {
    std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
    velko::platform::ScopedSystem fake{[this](velko::platform::System& s) { s.clock = clock; }};
};

// What `record` costs the sampler's thread for a snapshot of 300 apps.
void BM_HistoryRecordCallerCost(benchmark::State& state) {
    ClockFixture fx;
    TempDir dir;
    HistoryStore store{dir.path + "/history.sqlite"};
    Snapshot s = machine(300);
    for (auto _ : state) {
        s.date += 1;
        store.record(s);
    }
    store.flush();  // outside the timed loop
}
BENCHMARK(BM_HistoryRecordCallerCost)->Unit(benchmark::kMicrosecond);

// An hour of one-second snapshots with 300 apps each, then a flush: everything the
// store does for them, write-outs included.
void BM_HistoryRecordHour(benchmark::State& state) {
    ClockFixture fx;
    TempDir dir;
    HistoryStore store{dir.path + "/history.sqlite"};
    Snapshot s = machine(300);
    s.date = kStart;
    for (auto _ : state) {
        for (int i = 0; i < 3600; ++i) {
            s.date += 1;
            store.record(s);
        }
        fx.clock->at = s.date;
        store.flush();
    }
    // Seconds per snapshot, all work of the store included.
    state.counters["per_snapshot"] = benchmark::Counter(
        3600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryRecordHour)->Unit(benchmark::kMillisecond)->Iterations(3);

// One write-out: the minute row and 200 app upserts in one transaction, plus the
// retention deletes.
void BM_HistoryWriteOut(benchmark::State& state) {
    ClockFixture fx;
    TempDir dir;
    HistoryStore store{dir.path + "/history.sqlite"};
    Snapshot s = machine(200);
    s.date = kStart;
    for (auto _ : state) {
        state.PauseTiming();
        s.date += 5;
        store.record(s);
        s.date += 5;
        store.record(s);
        (void)store.isOpen();  // the queue has accumulated both
        fx.clock->at = s.date + 1;
        state.ResumeTiming();
        store.flush();
    }
}
BENCHMARK(BM_HistoryWriteOut)->Unit(benchmark::kMillisecond);

// 90 days of minute rows (129,600), written through the store's own write-out.
// Filling takes one durable write-out per minute row; on a memory file system when
// there is one, so the fill takes seconds rather than a minute of disk syncs. The
// queries read from the page cache either way.
class FullHistory : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        if (store) return;
        fx = std::make_unique<ClockFixture>();
        std::error_code ec;
        dir = std::filesystem::is_directory("/dev/shm", ec) ? std::make_unique<TempDir>("/dev/shm")
                                                            : std::make_unique<TempDir>();
        store = std::make_unique<HistoryStore>(dir->path + "/history.sqlite");
        Snapshot s = machine(0);
        // The snapshot that closes a minute is counted in it, so one more than the rows.
        for (int m = 0; m <= 129'600; ++m) {
            s.date = kStart + 60.0 * m;
            s.cpu.total = m % 100;
            store->record(s);  // each one closes the previous minute
        }
        fx->clock->at = s.date + 30;
        store->flush();
        end = s.date + 30;
    }

    static inline std::unique_ptr<ClockFixture> fx;
    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<HistoryStore> store;
    static inline Instant end = 0;
};

BENCHMARK_DEFINE_F(FullHistory, SeriesYear)(benchmark::State& state) {
    size_t points = 0;
    for (auto _ : state) points = store->series(SystemColumn::cpu, HistoryRange::year, end).size();
    state.counters["points"] = static_cast<double>(points);
    const std::string csv = store->exportCSV(HistoryRange::year);
    state.counters["rows"] = static_cast<double>(std::count(csv.begin(), csv.end(), '\n'));
}
BENCHMARK_REGISTER_F(FullHistory, SeriesYear)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(FullHistory, SeriesDay)(benchmark::State& state) {
    size_t points = 0;
    for (auto _ : state) points = store->series(SystemColumn::cpu, HistoryRange::day, end).size();
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK_REGISTER_F(FullHistory, SeriesDay)->Unit(benchmark::kMillisecond);

}  // namespace
