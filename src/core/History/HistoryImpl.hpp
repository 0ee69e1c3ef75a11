#pragma once
// The inside of HistoryStore, shared by its recording and query halves.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "History/SerialQueue.hpp"
#include "History/Sqlite.hpp"
#include "velko/History.hpp"

namespace velko {

// What recording needs from one snapshot, taken on the caller's thread so the
// sampler hands over a few numbers per app instead of a copy of every process.
// The app names share one buffer: a handful of allocations per snapshot, not one
// per app.
struct RecordedApp {
    uint32_t nameOffset = 0;  // into RecordedSample::names
    uint32_t nameLength = 0;
    double cpu = 0;        // sum of the processes' CPU percents
    double memory = 0;     // sum of their memory, bytes
    double powerW = 0;     // sum of their power, watts
    double diskWrite = 0;  // bytes per second
    double diskRead = 0;
    double netIn = 0;
    double netOut = 0;
};

struct RecordedSample {
    Instant date = 0;
    std::array<double, SystemColumn::count> values{};
    std::vector<RecordedApp> apps;
    std::string names;

    std::string_view name(const RecordedApp& app) const {
        return std::string_view(names).substr(app.nameOffset, app.nameLength);
    }
};

RecordedSample reduceSnapshot(const Snapshot& snapshot);

// One app's use since the last write-out.
struct AppAccumulator {
    double cpu = 0;  // sum of per-sample CPU percents over `n` samples
    int64_t n = 0;
    double mem = 0;     // highest memory seen, bytes
    double energy = 0;  // watt-hours
    double dw = 0;      // bytes written to disk
    double dr = 0;      // bytes read from disk
    double ni = 0;      // bytes received
    double no = 0;      // bytes sent
};

struct HistoryStore::Impl {
    Impl(const std::string& path, bool readOnly, int retention, Instant now);

    // On the queue only.
    void recordOne(const RecordedSample& sample);
    void flushLocked(Instant now);

    sqlite::Database db;
    std::atomic<int> retentionDays;
    Instant minuteStart;
    // Per-column sums over the current minute, in table order.
    std::array<double, SystemColumn::count> minuteSums{};
    int64_t minuteCount = 0;
    std::map<std::string, AppAccumulator, std::less<>> hourApps;
    std::optional<Instant> lastAppSample;

    // Declared last: destroyed first, so queued work finishes while the fields live.
    SerialQueue queue{"velko.history"};
};

}  // namespace velko
