// Queries and CSV exports of the history, run on rows planted with a second
// connection so each expectation is computed from known data.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "HistoryTestSupport.hpp"
#include "velko/History.hpp"

namespace velko {
namespace {

using testing::RawDb;
using testing::SettableClock;
using testing::TempDir;

constexpr Instant kNow = 1738332000;  // 2025-01-31T14:00:00Z, a whole hour

// Plants rows through `raw` and queries them through `store`, with the clock held at kNow. Member
// order matters: the fake clock is in place before the store is built, and `raw` opens the file
// after the store, whose tables the inserts need.
class HistoryQueries : public ::testing::Test {
protected:
    // Columns that are not named stay NULL. Both strings go into the SQL as they are, so they need
    // matching counts and order.
    void insertMinute(int64_t ts, const std::string& columns, const std::string& values) {
        raw.exec("INSERT INTO system (ts, " + columns + ") VALUES (" + std::to_string(ts) + ", " +
                 values + ")");
    }
    // std::to_string writes six decimals, so a level such as 99.8333… is stored rounded; tests
    // compare levels that survive this exactly.
    void insertBattery(int64_t ts, double battery, bool charging) {
        insertMinute(ts, "battery, charging",
                     std::to_string(battery) + ", " + (charging ? "1" : "0"));
    }
    // Values are positional and must follow the table's column order, with written before read and
    // in before out. The name is pasted between quotes, so a caller has to double each apostrophe
    // in it.
    void insertApp(int64_t hour, const std::string& app, double cpu, double mem, double energy,
                   double dw = 0, double dr = 0, double ni = 0, double no = 0) {
        raw.exec("INSERT INTO apps VALUES (" + std::to_string(hour) + ", '" + app + "', " +
                 std::to_string(cpu) + ", " + std::to_string(mem) + ", " + std::to_string(energy) +
                 ", " + std::to_string(dw) + ", " + std::to_string(dr) + ", " + std::to_string(ni) +
                 ", " + std::to_string(no) + ")");
    }

    TempDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kNow);
    platform::ScopedSystem fake{[this](platform::System& s) { s.clock = clock; }};
    HistoryStore store{dir.file("history.sqlite")};
    RawDb raw{dir.file("history.sqlite")};
};

TEST_F(HistoryQueries, SeriesBucketsPerRangeAndLeavesEmptyBucketsOut) {
    // Minute rows over the last two hours with cpu = minute index; minutes 30..49 missing.
    const int64_t first = static_cast<int64_t>(kNow) - 7200;
    double sum = 0;
    int rows = 0;
    for (int i = 0; i <= 120; ++i) {
        // Leaves 101 of 121 rows, and the gap covers exactly two ten-minute buckets. The sum and
        // row count gathered here give the year's single average.
        if (i >= 30 && i < 50) continue;
        insertMinute(first + 60 * i, "cpu", std::to_string(i));
        sum += i;
        ++rows;
    }

    struct Case {
        HistoryRange range;
        size_t points;
        HistoryPoint front, back;
    };
    // In the day range the first bucket averages minutes 0 to 9, giving 4.5, and the last holds
    // minute 120 alone. The year groups by UTC day, and all rows fall between 12:00Z and 14:00Z,
    // so one point results and its `back` is not compared.
    const Case cases[] = {
        // live groups by a minute even though its display bucket is one second
        {HistoryRange::live, 3, {kNow - 120, 118}, {kNow, 120}},
        {HistoryRange::hour, 61, {kNow - 3600, 60}, {kNow, 120}},
        // ten-minute buckets: 13 of them, two emptied by the gap
        {HistoryRange::day, 11, {kNow - 7200, 4.5}, {kNow, 120}},
        {HistoryRange::year, 1, {std::floor(kNow / 86400) * 86400, sum / rows}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.caseName());
        auto points = store.series(SystemColumn::cpu, c.range, kNow);
        // Fatal on a mismatch, because front() and back() on an empty vector are undefined.
        ASSERT_EQ(points.size(), c.points);
        EXPECT_EQ(points.front(), c.front);
        if (c.points > 1) {
            EXPECT_EQ(points.back(), c.back);
        }
        // Strictly ascending dates also rule out two points for the same bucket.
        for (size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1].date, points[i].date);
    }
    // The day series has no bucket for minutes 30..49 (buckets at +1800 and +2400).
    for (const auto& p : store.series(SystemColumn::cpu, HistoryRange::day, kNow)) {
        EXPECT_NE(p.date, kNow - 7200 + 1800);
        EXPECT_NE(p.date, kNow - 7200 + 2400);
    }
    // A window ending 90 minutes ago holds minutes 0..30 only: rows after `end` stay out.
    auto earlier = store.series(SystemColumn::cpu, HistoryRange::hour, kNow - 5400);
    ASSERT_EQ(earlier.size(), 30u);  // minutes 0..29; 30 is missing
    EXPECT_EQ(earlier.front(), (HistoryPoint{kNow - 7200, 0}));
    EXPECT_EQ(earlier.back(), (HistoryPoint{kNow - 7200 + 29 * 60, 29}));
}

// peak takes no time argument, so its range ends at the fake clock's kNow. The point carries the
// time of the row itself, and a range without rows gives no point instead of a zero.
TEST_F(HistoryQueries, PeakFindsTheHighestMinuteOfTheRangeOrNothing) {
    EXPECT_EQ(store.peak(SystemColumn::temp, HistoryRange::hour), std::nullopt);

    insertMinute(kNow - 7200, "temp", "99");  // outside the hour
    insertMinute(kNow - 1800, "temp", "71.5");
    insertMinute(kNow - 600, "temp", "64");
    auto peak = store.peak(SystemColumn::temp, HistoryRange::hour);
    ASSERT_TRUE(peak.has_value());
    EXPECT_EQ(*peak, (HistoryPoint{kNow - 1800, 71.5}));
    EXPECT_EQ(store.peak(SystemColumn::temp, HistoryRange::day)->value, 99);
}

TEST_F(HistoryQueries, TotalWeightsEachMinuteBySixtySecondsOverAHalfOpenSpan) {
    const int64_t start = static_cast<int64_t>(kNow) - 3600;
    // Sixty rows of 1000 per second, each standing for 60 seconds, make 3,600,000.
    for (int i = 0; i < 60; ++i) insertMinute(start + 60 * i, "net_in", "1000");
    insertMinute(kNow, "net_in", "1000");  // the row at `to` is outside

    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netIn, start, kNow), 3600000);
    // Starting 30 seconds late loses the whole first row; a minute is not counted in part.
    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netIn, start + 30, kNow), 59 * 60000.0);
    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netOut, start, kNow), 0);  // all NULL
    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netIn, kNow + 60, kNow + 3600), 0);
    // Bounds beyond any date are held at the ends of the integers, NaN reads as 1970.
    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netIn, -1e300, HUGE_VAL), 61 * 60000.0);
    EXPECT_DOUBLE_EQ(store.total(SystemColumn::netIn, std::nan(""), 1e300), 61 * 60000.0);
    EXPECT_TRUE(store.topApps(-HUGE_VAL, HUGE_VAL, "cpu", 5).empty());  // no app rows here
}

// Runs a test body under a fixed time zone and puts the previous one back.
class ScopedTimeZone {
public:
    // Copied into a string because the pointer from getenv may stop being valid once setenv runs.
    // TZ and the C library's zone state belong to the whole process.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An unset TZ is removed again rather than set to an empty string, which the C library treats
    // differently; tzset then makes it reread the variable.
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// Cutting the week into steps of 86400 seconds would misplace Monday's midnight, because Sunday
// has only 23 hours. The expected midnights therefore come from mktime, one calendar day at a
// time.
TEST_F(HistoryQueries, DailyTotalsAreLocalCalendarDaysAcrossAClockChange) {
    ScopedTimeZone berlin("Europe/Berlin");
    // Monday 2025-03-31 10:00 local; summer time began on Sunday the 30th (a 23-hour day).
    const Instant now = 1743408000;
    const Instant firstMidnight = 1742857200;  // 2025-03-25 00:00 local
    // dailyTotals counts its days back from the clock, so the clock has to move before the query.
    clock->set(now);
    // One row at local noon on each of the six earlier days, value = day number (1..6).
    std::vector<Instant> midnights;
    for (int d = 0; d < 7; ++d) {
        std::tm tm{};
        tm.tm_year = 125;
        tm.tm_mon = 2;
        tm.tm_mday = 25 + d;
        // -1 lets mktime work out whether summer time applies.
        tm.tm_isdst = -1;
        midnights.push_back(static_cast<Instant>(std::mktime(&tm)));
        tm.tm_hour = 12;
        // mktime wrote its finding back into the struct, so this must be reset. On the 30th
        // midnight is winter time and noon summer time; a leftover 0 would put noon an hour off.
        tm.tm_isdst = -1;
        // The seventh day is today, and at 10:00 its noon is still ahead, so its row is planted
        // separately below.
        if (d < 6)
            insertMinute(static_cast<int64_t>(std::mktime(&tm)), "power", std::to_string(d + 1));
    }
    insertMinute(static_cast<int64_t>(now) - 60, "power", "7");              // today so far
    // One minute too early for the first day: if it leaked in, that day would read 101 × 60 = 6060
    // instead of 60.
    insertMinute(static_cast<int64_t>(firstMidnight) - 60, "power", "100");  // the day before
    ASSERT_EQ(midnights.front(), firstMidnight);
    // Stops the test if the zone's rules are not in effect, since the day totals would then prove
    // nothing about the clock change.
    ASSERT_EQ(midnights[6] - midnights[5], 82800);  // Sunday the 30th lasted 23 hours

    auto points = store.dailyTotals(SystemColumn::power, 7);
    ASSERT_EQ(points.size(), 7u);
    for (int d = 0; d < 7; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(points[d].date, midnights[d]);
        // Each day holds one row, worth its value times 60 seconds: 60 for the first day, 420 for
        // today.
        EXPECT_DOUBLE_EQ(points[d].value, (d + 1) * 60.0);
    }
    EXPECT_TRUE(store.dailyTotals(SystemColumn::power, 0).empty());
    EXPECT_TRUE(store.dailyTotals(SystemColumn::power, -3).empty());
}

// Over the span CPU is averaged, memory takes the peak and the other columns are summed. Safari's
// hours of 10 and 30 thus give 20, behind Xcode's 50, while its memory peak of 900 leads and its
// energy of 3 trails Mail's 9.
TEST_F(HistoryQueries, TopAppsOrdersByTheChosenColumnAndFallsBackToAverageCpu) {
    const int64_t h10 = static_cast<int64_t>(kNow) - 4 * 3600;  // 10:00Z
    insertApp(h10, "Safari", 10, 900, 1, 100, 200, 300, 400);
    insertApp(h10 + 3600, "Safari", 30, 500, 2, 100, 200, 300, 400);
    insertApp(h10, "Xcode", 50, 300, 0.5);
    insertApp(h10, "Mail", 5, 200, 9);
    // Larger than the others in CPU, memory and energy, so it would head every list if the span
    // let it through.
    insertApp(h10 - 3600, "Old", 99, 99999, 99);  // 09:00, before the span

    const Instant from = h10 + 1800;  // 10:30 still counts the 10:00 hour
    const Instant to = h10 + 3600;    // the hour starting exactly at `to` is included

    auto names = [](const std::vector<AppUsageRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.app);
        return out;
    };
    using Names = std::vector<std::string>;
    struct Case {
        const char* orderBy;
        Names expected;
    };
    // The last three rows are not accepted column names, so they give the same order as "cpu".
    // Even "sum(mem)" is refused, because the text is matched as a name and is not run as SQL.
    const Case cases[] = {
        {"mem", {"Safari", "Xcode", "Mail"}},
        {"cpu", {"Xcode", "Safari", "Mail"}},
        {"energy", {"Mail", "Safari", "Xcode"}},
        {"unknown", {"Xcode", "Safari", "Mail"}},
        {"cpu) DESC; DROP TABLE apps; --", {"Xcode", "Safari", "Mail"}},
        {"sum(mem)", {"Xcode", "Safari", "Mail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orderBy);
        EXPECT_EQ(names(store.topApps(from, to, c.orderBy, 10)), c.expected);
    }
    // Both Safari rows, Xcode, Mail and Old are still there, so the text with DROP TABLE was not
    // executed.
    EXPECT_EQ(raw.number("SELECT count(*) FROM apps"), 5);

    auto rows = store.topApps(from, to, "mem", 1);
    ASSERT_EQ(rows.size(), 1u);
    // The last four numbers are sums over the two hours: 100 + 100, 200 + 200, 300 + 300 and 400 +
    // 400.
    EXPECT_EQ(rows[0], (AppUsageRow{"Safari", 20, 900, 3, 200, 400, 600, 800}));

    // Starting at 11:00 leaves the 10:00 rows out.
    EXPECT_EQ(names(store.topApps(h10 + 3600, to, "cpu", 10)), Names{"Safari"});
}

// The doubled apostrophes are SQL escaping for the planted rows; the stored name has single ones,
// and the query is given that plain form.
TEST_F(HistoryQueries, AppSeriesBindsTheNameAndGuardsTheColumn) {
    const int64_t h = static_cast<int64_t>(kNow) - 3 * 3600;
    insertApp(h, "O''Brien''s tool", 12, 100, 1, 7);
    insertApp(h + 3600, "O''Brien''s tool", 14, 200, 2, 8);
    insertApp(h + 3600, "other", 50, 300, 3, 9);
    insertApp(h - 86400, "O''Brien''s tool", 1, 1, 1, 1);  // outside the day

    auto cpu = store.appSeries("O'Brien's tool", "cpu", HistoryRange::day);
    EXPECT_EQ(cpu, (std::vector<HistoryPoint>{{double(h), 12}, {double(h + 3600), 14}}));
    auto written = store.appSeries("O'Brien's tool", "disk_w", HistoryRange::day);
    EXPECT_EQ(written, (std::vector<HistoryPoint>{{double(h), 7}, {double(h + 3600), 8}}));
    // A column that is not recognised falls back to CPU, as in topApps, so the result equals the
    // series above.
    EXPECT_EQ(store.appSeries("O'Brien's tool", "app FROM apps; --", HistoryRange::day), cpu);
    // Bound as a value, this text is merely the name of an app that does not exist; pasted into
    // the SQL it would match rows.
    EXPECT_TRUE(store.appSeries("' OR 1=1 --", "cpu", HistoryRange::day).empty());
}

TEST_F(HistoryQueries, DischargeSessionsClosedOpenAndSingleRow) {
    const int64_t t0 = static_cast<int64_t>(kNow) - 6 * 3600;
    int64_t t = t0;
    // On battery 100 → 90 over an hour, then on power for ten minutes.
    for (int i = 0; i <= 60; ++i, t += 60) insertBattery(t, 100 - i / 6.0, false);
    // The loop leaves t one minute past its last row, so the session's last minute is t - 60.
    const int64_t firstEnd = t - 60;
    // Rows on power end the session, whose end is the last battery minute and not the first
    // charging one.
    for (int i = 0; i < 10; ++i, t += 60) insertBattery(t, 90, true);
    // A single minute on battery is not a session.
    insertBattery(t, 90, false);
    t += 60;
    insertBattery(t, 90, true);
    t += 60;
    // A machine row without a battery is ignored entirely.
    insertMinute(t, "battery, charging", "-1, 0");
    t += 60;
    // Still on battery at the end.
    const int64_t openStart = t;
    for (int i = 0; i < 5; ++i, t += 60) insertBattery(t, 80 - i, false);

    auto sessions = store.dischargeSessions(1);
    // Two sessions from three stretches on battery: the lone minute is dropped, and the -1 row
    // neither starts a session nor moves the start of the open one.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0], (HistoryStore::Discharge{double(t0), double(firstEnd), 100, 90}));
    // A session still running ends at the newest row, not at the current time.
    EXPECT_EQ(sessions[1], (HistoryStore::Discharge{double(openStart), double(t - 60), 80, 76}));
}

// Only pairs of neighbouring battery rows count, and the minutes are divided by the points lost.
// Too small a drop gives no rate at all, as the first check shows with one point.
TEST_F(HistoryQueries, MinutesPerPercentNeedsMoreThanTwoPointsOfCleanDrain) {
    const int64_t t0 = static_cast<int64_t>(kNow) - 3 * 3600;
    insertBattery(t0, 80, false);
    insertBattery(t0 + 60, 79, false);
    EXPECT_EQ(store.minutesPerPercent(1), std::nullopt);  // a 1-point drop

    // 30 more minutes losing a point every 10 minutes (3 points) …
    for (int i = 1; i <= 30; ++i) insertBattery(t0 + 60 + 60 * i, 79 - i / 10, false);
    // … a 5-minute gap with a 20-point drop that must not count …
    insertBattery(t0 + 60 + 60 * 30 + 300, 56, false);
    // … a rise while on battery, and a drop across a charging row: neither counts.
    insertBattery(t0 + 60 + 60 * 30 + 360, 58, false);
    // The charging row separates its neighbours; without it the fall from 58 to 50 would add 8
    // points to the drain.
    insertBattery(t0 + 60 + 60 * 30 + 420, 58, true);
    insertBattery(t0 + 60 + 60 * 30 + 480, 50, false);

    auto rate = store.minutesPerPercent(1);
    ASSERT_TRUE(rate.has_value());
    // The first step lost one point and the 30 after it three more, since i / 10 is an integer
    // division: 7.75 minutes per point. Counting the rise would add a minute, and the gap would
    // add 20 points.
    EXPECT_DOUBLE_EQ(*rate, 31.0 / 4.0);  // 31 one-minute steps, 4 points
}

TEST_F(HistoryQueries, SystemCsvHasTheFixedHeaderIsoTimesAndTwoDecimals) {
    const std::string header =
        "time,cpu,memory,gpu,power,disk_r,disk_w,net_in,net_out,temp,fan,ane,battery,pressure,"
        "swap,charging";
    // With no rows the export is the header alone, without a trailing newline.
    EXPECT_EQ(store.exportCSV(HistoryRange::day), header);

    // Names no columns, so all 16 values must follow the table's order, which is also the order of
    // the header. The time works out to 13:00Z.
    raw.exec(
        "INSERT INTO system VALUES (1738332300 - 300 - 3600, 12.345, 8589934592, 3, 4.5, 1000, "
        "2000, 300.333, 400, 55.5, 1200, 0, 87.5, 12, 1048576, 1)");
    // The columns left NULL are exported as 0.00, not as blanks. 0.005 lies slightly above its
    // decimal value in binary and so rounds to 0.01.
    raw.exec("INSERT INTO system (ts, cpu) VALUES (1738332000 - 60, 0.005)");
    raw.exec("INSERT INTO system (ts, cpu) VALUES (1738332000 - 90000, 1)");  // older than a day
    EXPECT_EQ(store.exportCSV(HistoryRange::day),
              header +
                  "\n2025-01-31T13:00:00Z,12.35,8589934592.00,3.00,4.50,1000.00,2000.00,300.33,"
                  "400.00,55.50,1200.00,0.00,87.50,12.00,1048576.00,1.00"
                  "\n2025-01-31T13:59:00Z,0.01,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,"
                  "0.00,0.00,0.00,0.00");
}

TEST_F(HistoryQueries, CsvDecimalPointIgnoresTheProcessLocale) {
    raw.exec("INSERT INTO system (ts, cpu) VALUES (1738332000 - 60, 12.5)");
    // Planted before the locale changes: std::to_string follows the C locale and could write 1,5,
    // which SQL would read as two values.
    insertApp(1738332000 - 3600, "bash", 1.5, 0, 0);
    const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (!chosen) chosen = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    // Both exports run under the comma locale and are kept, so the locale can be put back before
    // the checks.
    const std::string system = store.exportCSV(HistoryRange::day);
    const std::string apps = store.exportAppsCSV(kNow - 86400, kNow);
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_NE(system.find("\n2025-01-31T13:59:00Z,12.50,0.00,"), std::string::npos) << system;
    EXPECT_NE(apps.find("\n2025-01-31T13:00:00Z,bash,1.50,0.00,"), std::string::npos) << apps;
}

// The comma in "Acme, Inc." becomes a space, which leaves two spaces and keeps the number of
// fields at nine. Rows are ordered by hour and then by name.
TEST_F(HistoryQueries, AppsCsvBlanksSeparatorsInNamesAndIncludesBothEnds) {
    const std::string header =
        "hour,app,cpu_avg_percent,memory_peak_bytes,energy_wh,disk_written,disk_read,net_in,"
        "net_out";
    EXPECT_EQ(store.exportAppsCSV(kNow - 86400, kNow), header);

    const int64_t h = static_cast<int64_t>(kNow) - 3600;
    insertApp(h, "Zed", 1, 2, 3, 4, 5, 6, 7);
    insertApp(h, "Acme, Inc.", 25.126, 1073741824, 0.5, 10, 20, 30, 40);
    insertApp(kNow, "Now", 1, 1, 1, 1, 1, 1, 1);
    insertApp(kNow + 3600, "Later", 1, 1, 1, 1, 1, 1, 1);
    // A row without a name is exported with an empty field, not skipped, and comes first in its
    // hour because SQLite sorts NULL before text.
    raw.exec("INSERT INTO apps (hour, app, cpu) VALUES (" + std::to_string(h) + ", NULL, 9)");

    EXPECT_EQ(
        store.exportAppsCSV(h, kNow),
        header + "\n2025-01-31T13:00:00Z,,9.00,0.00,0.00,0.00,0.00,0.00,0.00" +
            "\n2025-01-31T13:00:00Z,Acme  Inc.,25.13,1073741824.00,0.50,10.00,20.00,30.00,40.00"
            "\n2025-01-31T13:00:00Z,Zed,1.00,2.00,3.00,4.00,5.00,6.00,7.00"
            "\n2025-01-31T14:00:00Z,Now,1.00,1.00,1.00,1.00,1.00,1.00,1.00");
}

// The parent folder does not exist, so opening fails with either flag. Queries then return their
// empty results, and the calls need no isOpen check before them.
TEST(HistoryInertStore, EveryQueryIsEmptyWhenTheDatabaseDidNotOpen) {
    TempDir dir;
    const std::string path = dir.file("missing-folder/history.sqlite");
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        HistoryStore store{path, readOnly};
        EXPECT_FALSE(store.isOpen());
        EXPECT_TRUE(store.series(SystemColumn::cpu, HistoryRange::day, kNow).empty());
        EXPECT_EQ(store.peak(SystemColumn::cpu, HistoryRange::day), std::nullopt);
        EXPECT_EQ(store.total(SystemColumn::cpu, 0, kNow), 0);
        auto days = store.dailyTotals(SystemColumn::cpu, 3);
        ASSERT_EQ(days.size(), 3u);  // the days are still there, each with nothing
        for (const auto& d : days) EXPECT_EQ(d.value, 0);
        EXPECT_TRUE(store.topApps(0, kNow, "cpu", 10).empty());
        EXPECT_TRUE(store.appSeries("x", "cpu", HistoryRange::day).empty());
        EXPECT_TRUE(store.dischargeSessions(7).empty());
        EXPECT_EQ(store.minutesPerPercent(7), std::nullopt);
        // No newline means no data rows, whether or not a header is present.
        EXPECT_EQ(store.exportCSV(HistoryRange::day).find('\n'), std::string::npos);
        EXPECT_EQ(store.exportAppsCSV(0, kNow).find('\n'), std::string::npos);
    }
    // Neither the failed open nor the queries may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A column has two texts, such as "disk_r" and "diskRead", and both read back to it. Matching is
// exact and case-sensitive, and other text gives an empty optional.
TEST(HistoryNames, ColumnsAndRangesReadBackFromTheirTexts) {
    std::string header;
    for (SystemColumn c : SystemColumn::all()) {
        EXPECT_EQ(SystemColumn::fromText(c.rawValue()), c);
        EXPECT_EQ(SystemColumn::fromText(c.caseName()), c);
        header += std::string(header.empty() ? "" : ",") + c.rawValue();
    }
    // Ties the order of all() to the CSV header, which has the same names after "time".
    EXPECT_EQ(header,
              "cpu,memory,gpu,power,disk_r,disk_w,net_in,net_out,temp,fan,ane,battery,pressure,"
              "swap,charging");
    EXPECT_EQ(SystemColumn::fromText("diskRead"), SystemColumn::diskRead);
    EXPECT_EQ(SystemColumn::fromText("CPU"), std::nullopt);
    EXPECT_EQ(SystemColumn::fromText("cpu; DROP TABLE system"), std::nullopt);

    for (HistoryRange r : HistoryRange::all()) {
        EXPECT_EQ(HistoryRange::fromText(r.caseName()), r);
        EXPECT_EQ(HistoryRange::fromText(r.text()), r);
    }
    EXPECT_EQ(HistoryRange(HistoryRange::live).bucket(), 1);
    // Live shows one-second buckets, but history rows are a minute apart, so its series groups by
    // 60. A month is a fixed 30 days: 30 × 86400 = 2592000.
    EXPECT_EQ(HistoryRange(HistoryRange::live).seriesBucket(), 60);
    EXPECT_EQ(HistoryRange(HistoryRange::month).seconds(), 2592000);
    EXPECT_EQ(HistoryRange::fromText("fortnight"), std::nullopt);
}

}  // namespace
}  // namespace velko
