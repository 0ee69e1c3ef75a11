#pragma once
// The machine's history in one SQLite database: a row per minute of whole-machine
// figures (table `system`) and a row per hour per app (table `apps`), with the
// queries and CSV exports over them.
//
// Snapshots handed to `record` are averaged into the current minute and summed per
// app in memory, and written out once a minute. All work runs on the store's own
// serial queue "velko.history": recording returns at once, `flush` and the queries
// wait for everything recorded before them. Database failures never reach callers;
// they give empty results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Record.hpp"

namespace velko {

struct Snapshot;

// The whole-machine figures, in the order of the columns of table `system`, of the
// insert statement and of the CSV export.
class SystemColumn {
public:
    enum Value : uint8_t {
        cpu,
        memory,
        gpu,
        power,
        diskRead,
        diskWrite,
        netIn,
        netOut,
        temp,
        fan,
        ane,
        battery,
        pressure,
        swap,
        charging,
    };
    static constexpr size_t count = 15;

    constexpr SystemColumn(Value v) : v_(v) {}  // implicit: used like the enumeration
    constexpr operator Value() const { return v_; }

    // Every column, in table order.
    static const std::array<SystemColumn, count>& all();
    // A column from its raw value or its case name; nothing for any other text.
    static std::optional<SystemColumn> fromText(std::string_view text);

    // The raw value: the SQL column name ("cpu", "disk_r", "net_in", …).
    const char* rawValue() const;
    // The case name ("cpu", "diskRead", "netIn", …).
    const char* caseName() const;
    // The column's figure in one snapshot.
    double value(const Snapshot& snapshot) const;

private:
    Value v_;
};

// The selectable look-back ranges.
class HistoryRange {
public:
    enum Value : uint8_t { live, hour, day, week, month, year };

    constexpr HistoryRange(Value v) : v_(v) {}  // implicit: used like the enumeration
    constexpr operator Value() const { return v_; }

    static const std::array<HistoryRange, 6>& all();
    // A range from its case name or its text; nothing for any other text.
    static std::optional<HistoryRange> fromText(std::string_view text);

    // The text shown to users: "Live", "1 h", "24 h", "7 d", "30 d", "1 y".
    const char* text() const;
    // The case name: "live", "hour", "day", "week", "month", "year".
    const char* caseName() const;
    // Look-back in seconds.
    double seconds() const;
    // The range's display bucket in seconds (1 for live).
    double bucket() const;
    // The bucket `series` groups by: never shorter than the one-minute rows.
    int64_t seriesBucket() const;

private:
    Value v_;
};

struct HistoryPoint {
    Instant date = 0;
    double value = 0;
    bool operator==(const HistoryPoint&) const = default;
};

struct AppUsageRow {
    std::string app;
    double cpu = 0;        // average CPU percent
    double memory = 0;     // peak memory, bytes
    double energy = 0;     // watt-hours
    double diskWrite = 0;  // bytes
    double diskRead = 0;   // bytes
    double netIn = 0;      // bytes
    double netOut = 0;     // bytes
    bool operator==(const AppUsageRow&) const = default;
};

VELKO_JSON(HistoryPoint);
VELKO_JSON(AppUsageRow);

class HistoryStore {
public:
    // A stretch of time on battery.
    struct Discharge {
        Instant start = 0;
        Instant end = 0;
        double from = 0;  // battery percent at start
        double to = 0;    // battery percent at end
        bool operator==(const Discharge&) const = default;
    };

    // Opens or creates the database at `path`; read-only instances answer queries
    // and write nothing. When opening fails the store is inert: recording does
    // nothing and queries give empty results.
    explicit HistoryStore(const std::string& path = defaultPath(), bool readOnly = false,
                          int retentionDays = 90);
    // Closes the database. Snapshots not yet written out are lost unless `flush`
    // was called.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // The user's Velko data folder, created on first use; and the database in it.
    static std::string directory();
    static std::string defaultPath();

    // True when the database opened.
    bool isOpen() const;

    // Queues the snapshot for accumulation and returns at once.
    void record(const Snapshot& snapshot);
    // Waits for everything queued, then writes out the current minute and the app
    // use as if the minute ended now.
    void flush();

    // Rows older than this many days are deleted at each write-out.
    int retentionDays() const;
    void setRetentionDays(int days);

    // Averages of `column` bucketed for `range`, over the range ending at `end`,
    // oldest first; buckets without rows are absent.
    std::vector<HistoryPoint> series(SystemColumn column, HistoryRange range, Instant end) const;
    // The highest minute of `column` over the range ending now.
    std::optional<HistoryPoint> peak(SystemColumn column, HistoryRange range) const;
    // Sum of the minute rows in [from, to), each weighted by 60 s (a rate sums to an amount).
    double total(SystemColumn column, Instant from, Instant to) const;
    // One point per local calendar day, the last one today so far, oldest first.
    std::vector<HistoryPoint> dailyTotals(SystemColumn column, int days) const;
    // Apps over the hours from `from`'s hour to `to`, ordered by `orderBy` ("cpu",
    // "mem", "energy", "disk_w", "disk_r", "net_in", "net_out"; anything else is "cpu").
    std::vector<AppUsageRow> topApps(Instant from, Instant to, std::string_view orderBy,
                                     int limit) const;
    // One app's hourly rows of an app column over the range ending now.
    std::vector<HistoryPoint> appSeries(std::string_view app, std::string_view column,
                                        HistoryRange range) const;
    // Stretches on battery over the last `days` days, oldest first.
    std::vector<Discharge> dischargeSessions(int days) const;
    // Minutes of battery per percentage point over the last `days` days; nothing
    // until more than two points have been used.
    std::optional<double> minutesPerPercent(int days) const;

    // Why the latest query above came back empty or short: the database's own words
    // ("file is not a database", "database disk image is malformed", …); none when
    // it read the file through.
    std::optional<std::string> readError() const;

    // The minute rows of the range ending now as CSV (no final line feed).
    std::string exportCSV(HistoryRange range) const;
    // The app rows with hours in [from, to] as CSV (no final line feed).
    std::string exportAppsCSV(Instant from, Instant to) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

VELKO_JSON(HistoryStore::Discharge);

}  // namespace velko
