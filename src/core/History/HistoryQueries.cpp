// Reading the history back: series, peaks, totals, apps, battery sessions, CSV.

#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

#include "History/HistoryImpl.hpp"
#include "platform/System.hpp"
#include "velko/Numbers.hpp"

namespace velko {
namespace {

// Column names reach SQL only from these fixed lists, never from callers' text.
constexpr std::string_view appColumns[] = {"cpu",    "mem",    "energy", "disk_w",
                                           "disk_r", "net_in", "net_out"};

// Returns the matching entry of the fixed list, so the result can be spliced into a statement.
// Unknown text falls back to "cpu" and raises no error.
std::string allowedAppColumn(std::string_view text) {
    for (std::string_view c : appColumns)
        if (c == text) return std::string(c);
    return "cpu";
}

// Joins the names in the order of SystemColumn::all(). exportCSV uses the same string for its
// header and its SELECT, which keeps titles and values lined up.
std::string systemColumnList() {
    std::string out;
    for (SystemColumn c : SystemColumn::all()) {
        if (!out.empty()) out += ',';
        out += c.rawValue();
    }
    return out;
}

// An instant's whole seconds for binding; NaN is 0 and an instant beyond the integers
// is held at their end.
int64_t wholeSeconds(Instant t) { return saturatingInt64(t); }

Instant now() { return platform::system().clock->now(); }

// "%.2f" with a decimal point whatever the process locale: a decimal comma would
// split the value across two CSV fields.
void appendFixed(std::string& out, double v) {
    char buf[400];  // the largest double has 309 integer digits
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (ec == std::errc{}) out.append(buf, end);
}

// One stored minute that has a battery reading.
struct BatteryRow {
    int64_t ts;
    double battery;
    bool onBattery;
};

std::vector<BatteryRow> batteryRows(sqlite::Database& db, Instant since) {
    std::vector<BatteryRow> rows;
    // Minutes recorded without a battery hold -1 and are filtered out here. "charging" is a
    // minute's average of 0 and 1, so 0.25 means unplugged for most of the samples and counts as
    // on battery.
    auto q = db.prepare(
        "SELECT ts, battery, charging FROM system WHERE ts >= ? AND battery >= 0 ORDER BY ts");
    if (!q) return rows;
    q.bindAll({wholeSeconds(since)});
    while (q.step()) rows.push_back({q.integer(0), q.real(1), q.real(2) < 0.5});
    return rows;
}

// Start of the local calendar day `daysBack` days before the one holding `t`.
Instant localDayStart(Instant t, int daysBack) {
    auto secs = static_cast<time_t>(wholeSeconds(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // The day may drop to zero or below; mktime normalises it, so 3 days back from the 2nd lands
    // in the previous month.
    tm.tm_mday -= daysBack;
    tm.tm_isdst = -1;  // let the zone decide: days across a clock change are 23 or 25 h
    return static_cast<Instant>(std::mktime(&tm));
}

}  // namespace

std::vector<HistoryPoint> HistoryStore::series(SystemColumn column, HistoryRange range,
                                               Instant end) const {
    std::vector<HistoryPoint> points;
    impl_->queue.sync([&] {
        impl_->db.clearError();
        const int64_t b = range.seriesBucket();
        const int64_t start = wholeSeconds(end - range.seconds());
        // Bounded at `end` too, so a window in the past does not run on to the present.
        auto q =
            impl_->db.prepare(std::string("SELECT (ts / ?) * ? AS b, avg(") + column.rawValue() +
                              ") FROM system WHERE ts >= ? AND ts <= ? GROUP BY b ORDER BY b");
        if (!q) return;
        // Integer division groups rows into buckets of b seconds: with b = 300, ts 1000 falls in
        // bucket 900. The values are bound in the order of the question marks, so b comes twice.
        // The start is not aligned to a bucket, so the first point may average only part of one.
        q.bindAll({b, b, start, wholeSeconds(end)});
        while (q.step()) points.push_back({static_cast<Instant>(q.integer(0)), q.real(1)});
    });
    return points;
}

std::optional<HistoryPoint> HistoryStore::peak(SystemColumn column, HistoryRange range) const {
    std::optional<HistoryPoint> result;
    const Instant start = now() - range.seconds();
    impl_->queue.sync([&] {
        impl_->db.clearError();
        // With a lone max(), SQLite takes the bare ts from the row that holds the maximum, which
        // is what gives the peak its time.
        auto q = impl_->db.prepare(std::string("SELECT ts, max(") + column.rawValue() +
                                   ") FROM system WHERE ts >= ?");
        if (!q) return;
        q.bindAll({wholeSeconds(start)});
        // An aggregate without GROUP BY gives one row even when nothing matches, filled with NULL.
        // Testing ts keeps that row from being reported as a peak.
        if (q.step() && q.integer(0) >= 1)
            result = HistoryPoint{static_cast<Instant>(q.integer(0)), q.real(1)};
    });
    return result;
}

// Each row is the average rate over about a minute, so the sum times 60 seconds gives an amount:
// rows of 100 and 200 bytes per second make 18000 bytes. The end is exclusive, so adjoining ranges
// do not count a boundary row twice.
double HistoryStore::total(SystemColumn column, Instant from, Instant to) const {
    double sum = 0;
    impl_->queue.sync([&] {
        impl_->db.clearError();
        auto q = impl_->db.prepare(std::string("SELECT sum(") + column.rawValue() +
                                   ") * 60 FROM system WHERE ts >= ? AND ts < ?");
        if (!q) return;
        q.bindAll({wholeSeconds(from), wholeSeconds(to)});
        if (q.step()) sum = q.real(0);  // NULL (no rows) reads as 0
    });
    return sum;
}

std::vector<HistoryPoint> HistoryStore::dailyTotals(SystemColumn column, int days) const {
    std::vector<HistoryPoint> points;
    if (days <= 0) return points;
    const Instant t = now();
    points.reserve(static_cast<size_t>(days));
    for (int k = days - 1; k >= 0; --k) {
        const Instant dayStart = localDayStart(t, k);
        // For today k is 0, so this asks for -1 days back, the start of tomorrow. Using the next
        // day's start instead of adding 86400 keeps days of 23 or 25 hours whole.
        const Instant dayEnd = localDayStart(t, k - 1);
        points.push_back({dayStart, total(column, dayStart, dayEnd)});
    }
    return points;
}

std::vector<AppUsageRow> HistoryStore::topApps(Instant from, Instant to, std::string_view orderBy,
                                               int limit) const {
    std::vector<AppUsageRow> rows;
    const std::string column = allowedAppColumn(orderBy);
    // Ranks by the same aggregate that the row reports: peak for memory, mean for CPU and sum for
    // the rest. The CPU mean covers the hours stored for the app, so hours without a row do not
    // lower it.
    const std::string key = column == "mem"   ? "max(mem)"
                            : column == "cpu" ? "avg(cpu)"
                                              : "sum(" + column + ")";
    impl_->queue.sync([&] {
        impl_->db.clearError();
        auto q = impl_->db.prepare(
            "SELECT app, avg(cpu), max(mem), sum(energy), sum(disk_w), sum(disk_r), sum(net_in), "
            "sum(net_out), " +
            key +
            " AS k\nFROM apps WHERE hour >= ? AND hour < ? GROUP BY app ORDER BY k DESC LIMIT ?");
        if (!q) return;
        const int64_t last = wholeSeconds(to);
        // One second is added so that an hour starting exactly at `to` is included by the "<"
        // test; at the largest integer the addition would overflow, so it is left out.
        const int64_t past = last < std::numeric_limits<int64_t>::max() ? last + 1 : last;
        // App rows are stamped with the start of their hour, so `from` is rounded down to catch
        // the hour it falls in: 5000 becomes 3600.
        q.bindAll({wholeSeconds(from) / 3600 * 3600, past, int64_t{limit}});
        while (q.step()) {
            rows.push_back({q.text(0).value_or(""), q.real(1), q.real(2), q.real(3), q.real(4),
                            q.real(5), q.real(6), q.real(7)});
        }
    });
    return rows;
}

std::vector<HistoryPoint> HistoryStore::appSeries(std::string_view app, std::string_view column,
                                                  HistoryRange range) const {
    std::vector<HistoryPoint> points;
    const std::string col = allowedAppColumn(column);
    const Instant start = now() - range.seconds();
    impl_->queue.sync([&] {
        impl_->db.clearError();
        auto q = impl_->db.prepare("SELECT hour, " + col +
                                   " FROM apps WHERE app = ? AND hour >= ? ORDER BY hour");
        if (!q) return;
        // The start is not rounded down here, so an hour that began before it is left out.
        q.bindAll({app, wholeSeconds(start)});
        while (q.step()) points.push_back({static_cast<Instant>(q.integer(0)), q.real(1)});
    });
    return points;
}

// Joins consecutive on-battery rows into sessions. Rows at 60, 120 and 180 with 80, 79 and 78
// percent, followed by a plugged-in row, give one session from 60 to 180, 80 to 78. A gap in time
// does not end a session; only a plugged-in row does.
std::vector<HistoryStore::Discharge> HistoryStore::dischargeSessions(int days) const {
    std::vector<Discharge> sessions;
    const Instant since = now() - days * 86400.0;
    impl_->queue.sync([&] {
        impl_->db.clearError();
        const auto rows = batteryRows(impl_->db, since);
        bool open = false;
        BatteryRow start{}, end{};
        // A session of a single row has equal start and end and is dropped, as it shows no
        // duration.
        auto close = [&] {
            if (start.ts < end.ts)
                sessions.push_back({static_cast<Instant>(start.ts), static_cast<Instant>(end.ts),
                                    start.battery, end.battery});
        };
        for (const auto& row : rows) {
            if (row.onBattery) {
                end = row;
                if (!open) {
                    start = row;
                    open = true;
                }
            } else if (open) {
                close();
                open = false;
                start = end = BatteryRow{};
            }
        }
        // The loop closes a session on a plugged-in row, so one still running at the last row has
        // to be closed here.
        if (!rows.empty() && rows.back().onBattery && open) close();
    });
    return sessions;
}

std::optional<double> HistoryStore::minutesPerPercent(int days) const {
    std::optional<double> result;
    const Instant since = now() - days * 86400.0;
    impl_->queue.sync([&] {
        impl_->db.clearError();
        const auto rows = batteryRows(impl_->db, since);
        double drop = 0, minutes = 0;
        for (size_t i = 1; i < rows.size(); ++i) {
            const auto& prev = rows[i - 1];
            const auto& row = rows[i];
            const int64_t dt = row.ts - prev.ts;
            // Counts a pair only if both rows are on battery, at most 120 seconds apart (one
            // missing minute is tolerated) and the level did not rise. Pairs with an unchanged
            // level still add their minutes, otherwise the result would be too short.
            if (prev.onBattery && row.onBattery && dt <= 120 && row.battery <= prev.battery) {
                drop += prev.battery - row.battery;
                minutes += static_cast<double>(dt) / 60.0;
            }
        }
        // A drop of 2 percent or less gives no estimate, which also rules out dividing by zero. A
        // fall from 80 to 77.5 over 10 minutes gives 10 / 2.5 = 4 minutes per percent.
        if (drop > 2) result = minutes / drop;
    });
    return result;
}

// The queries above clear the error before they start, so call this right after the one of
// interest; a later query wipes what it left.
std::optional<std::string> HistoryStore::readError() const {
    std::optional<std::string> error;
    impl_->queue.sync([&] { error = impl_->db.error(); });
    return error;
}

std::string HistoryStore::exportCSV(HistoryRange range) const {
    const std::string columns = systemColumnList();
    std::string out = "time," + columns;
    const Instant start = now() - range.seconds();
    impl_->queue.sync([&] {
        impl_->db.clearError();
        auto q =
            impl_->db.prepare("SELECT ts, " + columns + " FROM system WHERE ts >= ? ORDER BY ts");
        // On failure the header alone is returned, which looks the same as an empty range;
        // readError tells the two apart.
        if (!q) return;
        q.bindAll({wholeSeconds(start)});
        while (q.step()) {
            out += '\n';
            out += isoUTC(static_cast<Instant>(q.integer(0)));
            for (size_t i = 0; i < SystemColumn::count; ++i) {
                out += ',';
                appendFixed(out, q.real(static_cast<int>(i) + 1));
            }
        }
    });
    return out;
}

// Both ends are inclusive and compared with the start of each hour, without rounding `from` down
// as topApps does.
std::string HistoryStore::exportAppsCSV(Instant from, Instant to) const {
    std::string out =
        "hour,app,cpu_avg_percent,memory_peak_bytes,energy_wh,disk_written,disk_read,net_in,"
        "net_out";
    impl_->queue.sync([&] {
        impl_->db.clearError();
        auto q = impl_->db.prepare(
            "SELECT hour, app, cpu, mem, energy, disk_w, disk_r, net_in, net_out FROM apps "
            "WHERE hour >= ? AND hour <= ? ORDER BY hour, app");
        if (!q) return;
        q.bindAll({wholeSeconds(from), wholeSeconds(to)});
        while (q.step()) {
            out += '\n';
            out += isoUTC(static_cast<Instant>(q.integer(0)));
            out += ',';
            // A separator or line break inside a name would split the record.
            for (char c : q.text(1).value_or(""))
                out += (c == ',' || c == '\n' || c == '\r') ? ' ' : c;
            // Columns 2 to 8 follow the header after hour and app; a change to the SELECT must be
            // made in the header as well.
            for (int i = 2; i <= 8; ++i) {
                out += ',';
                appendFixed(out, q.real(i));
            }
        }
    });
    return out;
}

}  // namespace velko
