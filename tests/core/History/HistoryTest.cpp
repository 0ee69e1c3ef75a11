// Recording into the history: minute averages, per-app hourly use, write-out,
// retention, read-only and broken databases. Each test reads the file back with
// its own SQLite connection.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "HistoryTestSupport.hpp"
#include "velko/History.hpp"
#include "velko/Models.hpp"

namespace velko {
namespace {

using testing::RawDb;
using testing::SettableClock;
using testing::TempDir;

// This is an exact multiple of 3600, so it starts both a minute and an hour. Rounding kHour + 15
// down gives kHour for the `system` minute and the `apps` hour alike, which is why so many
// expectations use it directly.
constexpr Instant kHour = 1738332000;  // 2025-01-31T14:00:00Z

// Arguments left out are zero, so a test names only the figures it checks. The rate fields are per
// second and the store multiplies them by elapsed time.
ProcessSample process(int32_t pid, double cpu, uint64_t memory, double powerW = 0,
                      double diskWrite = 0, double diskRead = 0, double netIn = 0,
                      double netOut = 0) {
    ProcessSample p;
    p.pid = pid;
    p.name = "p" + std::to_string(pid);
    p.cpu = cpu;
    p.memory = memory;
    p.powerW = powerW;
    p.diskWriteBps = diskWrite;
    p.diskReadBps = diskRead;
    p.netInBps = netIn;
    p.netOutBps = netOut;
    return p;
}

// The tests look app rows up by `name`, while `id` only has to tell groups within a snapshot
// apart.
AppGroup app(const std::string& id, const std::string& name, std::vector<ProcessSample> procs) {
    AppGroup g;
    g.id = id;
    g.name = name;
    g.processes = std::move(procs);
    return g;
}

// Fields not set here keep their defaults. In particular no battery is present, so a row written
// from such a snapshot has -1 in `battery` rather than 0.
Snapshot at(Instant date, double cpu = 0, std::vector<AppGroup> apps = {}) {
    Snapshot s;
    s.date = date;
    s.cpu.total = cpu;
    s.apps = std::move(apps);
    return s;
}

// Member order matters here. The path needs the folder, the fake system needs the clock, the store
// must be made while the fake is in place, and the raw connection needs the file the store
// creates. Destruction runs backwards, so both connections are closed before the folder is
// removed.
class HistoryRecording : public ::testing::Test {
protected:
    // Waits for the queue: every query runs after what was recorded before it.
    void drain() { (void)store->isOpen(); }
    // The clock is set first because the write-out takes its hour and its retention cutoff from
    // it. Tests read rows straight after this without drain(), so they rely on flush() having
    // written by the time it returns.
    void flushAt(Instant t) {
        clock->set(t);
        store->flush();
    }
    // Tests index into these columns by position, for example [2] for cpu, so a change to the
    // SELECT list must be carried over to them.
    std::vector<std::vector<std::string>> appRows() {
        return raw.rows(
            "SELECT hour, app, cpu, mem, energy, disk_w, disk_r, net_in, net_out "
            "FROM apps ORDER BY hour, app");
    }

    TempDir dir;
    std::string path = dir.file("history.sqlite");
    // The store takes the start of its first minute from this clock, so without a flush the first
    // minute closes at kHour + 75.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kHour + 15);
    platform::ScopedSystem fake{[this](platform::System& s) { s.clock = clock; }};
    std::unique_ptr<HistoryStore> store = std::make_unique<HistoryStore>(path);
    // This connection opens without the create flag, so it has to come after the store.
    RawDb raw{path};
};

TEST_F(HistoryRecording, CreatesTheSchemaInWalMode) {
    // WAL mode is recorded in the database file itself, so a second connection can see what the
    // store chose.
    EXPECT_EQ(raw.rows("PRAGMA journal_mode")[0][0], "wal");
    auto schema =
        raw.rows("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    // The primary key of `apps` also has an automatic index, but SQLite keeps no SQL text for it,
    // so the query's filter drops it and three entries remain.
    ASSERT_EQ(schema.size(), 3u);
    EXPECT_EQ(schema[0][0], "apps");
    // SQLite keeps the statement's text much as it was given, so even a changed space or line
    // break in the store's SQL fails this comparison.
    EXPECT_EQ(schema[0][1],
              "CREATE TABLE apps (hour INTEGER, app TEXT, cpu REAL, mem REAL, energy REAL, disk_w "
              "REAL, disk_r REAL, net_in REAL, net_out REAL,\nPRIMARY KEY(hour, app))");
    EXPECT_EQ(schema[1][0], "apps_app");
    EXPECT_EQ(schema[1][1], "CREATE INDEX apps_app ON apps(app)");
    EXPECT_EQ(schema[2][0], "system");
    EXPECT_EQ(schema[2][1],
              "CREATE TABLE system (ts INTEGER PRIMARY KEY, cpu REAL, memory REAL, gpu REAL, "
              "power REAL, disk_r REAL, disk_w REAL, net_in REAL, net_out REAL, temp REAL, fan "
              "REAL, ane REAL, battery REAL, pressure REAL, swap REAL, charging REAL)");
    EXPECT_EQ(store->retentionDays(), 90);
}

// Every figure a snapshot gives the `system` table.
TEST(HistoryColumns, EachColumnTakesItsFigureFromTheSnapshot) {
    Snapshot s = at(0, 42.5);
    s.memory.used = 8'000'000'000;
    s.memory.swapUsed = 1'000'000;
    s.memory.pressurePercent = 17;
    s.gpu.utilization = 33;
    // With a valid reading, power is 4 + 2 + 0.5 = 6.5. The large dramW value and the 50 W of the
    // process below are there to show up at once if either were added in.
    s.power = {.cpuW = 4, .gpuW = 2, .aneW = 0.5, .dramW = 100, .valid = true};
    s.disk.readBps = 1000;
    s.disk.writeBps = 2000;
    s.network.downBps = 300;
    s.network.upBps = 400;
    s.sensors.hottest = 71;
    // The highest fan sits in the middle, so taking the first, the last or the average (1800)
    // would all miss the expected 2400.
    s.sensors.fans = {FanReading{.index = 0, .rpm = 1200}, FanReading{.index = 1, .rpm = 2400},
                      FanReading{.index = 2, .rpm = 1800}};
    // The `ane` column takes this load, not the aneW figure set above, hence 9 and not 0.5.
    s.neural.load = 9;
    s.battery.present = true;
    s.battery.percent = 64;
    s.battery.isPluggedIn = true;
    s.battery.isCharging = false;  // plugged in but held: `charging` follows the adapter
    s.apps = {app("a", "A", {process(1, 0, 0, 50)})};

    // The list covers each column of the `system` table except `ts`. A new column needs a figure
    // in the snapshot and a pair here, with a value no similar field shares, so that swapped
    // fields show.
    const std::pair<SystemColumn, double> expected[] = {
        {SystemColumn::cpu, 42.5},      {SystemColumn::memory, 8e9},
        {SystemColumn::gpu, 33},        {SystemColumn::power, 6.5},
        {SystemColumn::diskRead, 1000}, {SystemColumn::diskWrite, 2000},
        {SystemColumn::netIn, 300},     {SystemColumn::netOut, 400},
        {SystemColumn::temp, 71},       {SystemColumn::fan, 2400},
        {SystemColumn::ane, 9},         {SystemColumn::battery, 64},
        {SystemColumn::pressure, 17},   {SystemColumn::swap, 1e6},
        {SystemColumn::charging, 1},
    };
    for (auto [column, value] : expected) {
        SCOPED_TRACE(column.rawValue());
        EXPECT_DOUBLE_EQ(column.value(s), value);
    }

    // Without an energy reading, power is the processes' own estimate; no fans read 0;
    // no battery reads -1 while the adapter still decides `charging`.
    Snapshot bare = at(0);
    // The estimate is summed over the processes of both apps: 1.5 + 2 + 0.25 = 3.75.
    bare.apps = {app("a", "A", {process(1, 0, 0, 1.5), process(2, 0, 0, 2)}),
                 app("b", "B", {process(3, 0, 0, 0.25)})};
    bare.battery.isPluggedIn = true;
    bare.battery.isCharging = true;
    EXPECT_DOUBLE_EQ(SystemColumn(SystemColumn::power).value(bare), 3.75);
    EXPECT_DOUBLE_EQ(SystemColumn(SystemColumn::fan).value(bare), 0);
    EXPECT_DOUBLE_EQ(SystemColumn(SystemColumn::battery).value(bare), -1);
    EXPECT_DOUBLE_EQ(SystemColumn(SystemColumn::charging).value(bare), 1);
    // isCharging stays true while the adapter goes away, so the 0 below can only come from
    // isPluggedIn.
    bare.battery.isPluggedIn = false;
    EXPECT_DOUBLE_EQ(SystemColumn(SystemColumn::charging).value(bare), 0);
}

TEST_F(HistoryRecording, AMinuteRowAveragesItsSnapshotsAndIsStampedWithTheMinuteStart) {
    const Instant t0 = kHour + 15;  // the store was made at t0
    // All the figures scale with `k`, so one factor per snapshot fixes the expected average of
    // each column.
    auto snap = [&](Instant t, double k) {
        Snapshot s = at(t, 10 * k);
        s.memory.used = static_cast<uint64_t>(1000 * k);
        s.disk.readBps = 100 * k;
        return s;
    };
    store->record(snap(t0, 1));
    store->record(snap(t0 + 20, 2));
    drain();
    EXPECT_TRUE(raw.rows("SELECT ts FROM system").empty());  // the minute is still open
    // The closing snapshot counts in the average: (10 + 20 + 60) / 3 = 30, where leaving it out
    // would give 15.
    store->record(snap(t0 + 61, 6));  // a minute after the start: written out with it
    drain();

    auto rows = raw.rows("SELECT ts, cpu, memory, disk_r, battery, charging, fan FROM system");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(int64_t(kHour)), "30.0", "3000.0",
                                                 "300.0", "-1.0", "0.0", "0.0"}));

    // The next minute starts at the snapshot that closed the previous one.
    store->record(snap(t0 + 90, 1));
    // This is 64 s after the minute start at t0 + 61, so it closes the second minute with (10 +
    // 30) / 2 = 20. The start, kHour + 76, rounds down to kHour + 60.
    store->record(snap(t0 + 125, 3));
    drain();
    rows = raw.rows("SELECT ts, cpu FROM system ORDER BY ts");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{std::to_string(int64_t(kHour) + 60), "20.0"}));
}

TEST_F(HistoryRecording, AppUseCountsOnlyShortGapsAndGoesToTheHourOfTheWriteOut) {
    const Instant t0 = kHour + 15;
    // Two processes: 10 + 5 % CPU, 100 + 50 bytes, 36 W, 1000 B/s written, etc.
    auto a = [] {
        return app(
            "a", "Editor",
            {process(1, 10, 100, 30, 600, 60, 6, 0.6), process(2, 5, 50, 6, 400, 40, 4, 0.4)});
    };
    store->record(at(t0, 0, {a()}));       // first sample: nothing counted
    // A sample counts for the time since the one before it, so three snapshots give two counted
    // samples and 20 s of use.
    store->record(at(t0 + 10, 0, {a()}));  // 10 s
    store->record(at(t0 + 20, 0, {a()}));  // 10 s
    flushAt(t0 + 50);

    auto rows = appRows();
    ASSERT_EQ(rows.size(), 1u);
    // Cpu and memory are per-sample sums over the processes, 15 and 150. The rest are rates times
    // 20 s: 36 W × 20 / 3600 = 0.2 Wh, 1000 B/s × 20 = 20000 bytes written, and so on.
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{std::to_string(int64_t(kHour)), "Editor", "15.0", "150.0",
                                        "0.2", "20000.0", "2000.0", "200.0", "20.0"}));

    // A ten-minute pause adds nothing: the write-out it triggers has no app use.
    store->record(at(t0 + 620, 0, {a()}));
    drain();
    EXPECT_EQ(appRows(), rows);
    // One row comes from the flush at t0 + 50. The other comes from the snapshot at t0 + 620,
    // which is 570 s after the minute start that flush had set.
    EXPECT_EQ(raw.rows("SELECT ts FROM system").size(), 2u);

    // Use gathered just before an hour boundary lands in the hour of the write-out.
    const Instant late = kHour + 3600 - 20;
    store->record(at(late, 0, {a()}));  // after a long gap: not counted
    // Only these 5 s are counted. They are sampled at kHour + 3585 but written at kHour + 3605, so
    // they go to the later hour.
    store->record(at(late + 5, 0, {a()}));
    flushAt(kHour + 3600 + 5);
    rows = appRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], std::to_string(int64_t(kHour) + 3600));
    EXPECT_EQ(rows[1][2], "15.0");  // n = 1: the one sample's sum, undivided
}

// Rows are keyed by hour and app name, so two groups named Chrome must be gathered together and
// not overwrite each other. The ids differ on purpose.
TEST_F(HistoryRecording, GroupsWithTheSameNameShareOneAccumulator) {
    const Instant t0 = kHour + 15;
    auto snap = [&](Instant t) {
        return at(t, 0,
                  {app("com.a.helper", "Chrome", {process(1, 10, 300)}),
                   app("com.a.main", "Chrome", {process(2, 30, 200)}),
                   app("other", "Shell", {process(3, 1, 10)})});
    };
    store->record(snap(t0));
    store->record(snap(t0 + 5));
    store->record(snap(t0 + 10));
    // Three snapshots give two counted ones, and each holds both Chrome groups, which makes the
    // four group-samples averaged below.
    flushAt(t0 + 11);
    auto rows = raw.rows("SELECT app, cpu, mem FROM apps ORDER BY app");
    ASSERT_EQ(rows.size(), 2u);
    // Four group-samples of 10 and 30 average to 20; memory is the larger group's.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Chrome", "20.0", "300.0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"Shell", "1.0", "10.0"}));
}

// Each flush merges into the hour's existing row. Cpu becomes the midpoint of the stored and the
// new value: 10, then (10 + 30) / 2 = 20, then (20 + 40) / 2 = 30. An even average of all three
// would be 26.7, so later writes weigh more.
TEST_F(HistoryRecording, WritesWithinAnHourKeepARunningCpuMidpointPeakMemoryAndSummedEnergy) {
    Instant t = kHour + 60;
    clock->set(t);
    store = std::make_unique<HistoryStore>(path);
    // This sample only gives the first write something to measure its 18 s from. Its zero cpu and
    // memory are not counted.
    store->record(at(t, 0, {app("x", "X", {process(1, 0, 0)})}));
    struct Write {
        double cpu;
        uint64_t mem;
        double watts;
        const char* storedCpu;
        const char* storedMem;
        const char* storedEnergy;
    };
    // Each write holds one sample 18 s after the previous one: 18 × W / 3600 Wh.
    const Write writes[] = {
        {10, 500, 200, "10.0", "500.0", "1.0"},
        {30, 900, 200, "20.0", "900.0", "2.0"},
        {40, 300, 400, "30.0", "900.0", "4.0"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.cpu);
        t += 18;
        store->record(at(t, 0, {app("x", "X", {process(1, w.cpu, w.mem, w.watts)})}));
        flushAt(t + 1);
        auto rows = raw.rows("SELECT cpu, mem, energy FROM apps");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{w.storedCpu, w.storedMem, w.storedEnergy}));
    }
}

TEST_F(HistoryRecording, RetentionDeletesRowsOlderThanTheCutoffAtTheNextWriteOut) {
    const int64_t now = static_cast<int64_t>(kHour) + 600;
    // One day before the write-out, matching setRetentionDays(1) below. A row exactly at the
    // cutoff is kept and one a second older goes, so the planted rows sit on both sides of that
    // edge.
    const int64_t cutoff = now - 86400;
    for (int64_t ts : {cutoff - 60, cutoff - 1, cutoff, cutoff + 60})
        raw.exec("INSERT INTO system (ts, cpu) VALUES (" + std::to_string(ts) + ", 1)");
    for (int64_t hour : {cutoff - 3600, cutoff})
        raw.exec("INSERT INTO apps (hour, app, cpu) VALUES (" + std::to_string(hour) + ", 'a', 1)");

    store->setRetentionDays(1);
    EXPECT_EQ(store->retentionDays(), 1);
    // The snapshot gives the flush something to write, since a flush with nothing pending adds no
    // row.
    store->record(at(kHour + 20));              // within the store's first minute: no write yet
    // If the 0.75 s were kept, the cutoff would move past the row planted exactly on it and that
    // row would be deleted too.
    flushAt(static_cast<Instant>(now) + 0.75);  // fractions of a second are dropped

    // The condition leaves out the row this flush itself wrote, which is stamped kHour, and keeps
    // only the planted ones in view.
    EXPECT_EQ(raw.rows("SELECT ts FROM system WHERE ts < " + std::to_string(now - 3600)),
              (std::vector<std::vector<std::string>>{{std::to_string(cutoff)},
                                                     {std::to_string(cutoff + 60)}}));
    EXPECT_EQ(raw.rows("SELECT hour FROM apps"),
              (std::vector<std::vector<std::string>>{{std::to_string(cutoff)}}));
}

TEST_F(HistoryRecording, FlushWithNothingPendingOnlyMovesTheMinuteStart) {
    const Instant t0 = kHour + 15;
    flushAt(t0 + 300);
    drain();
    EXPECT_TRUE(raw.rows("SELECT ts FROM system").empty());

    // Had the minute not moved, the first of these would already close it.
    store->record(at(t0 + 310, 10));
    store->record(at(t0 + 330, 20));
    drain();
    EXPECT_TRUE(raw.rows("SELECT ts FROM system").empty());
    // This comes 65 s after the moved start and closes the minute: (10 + 20 + 30) / 3 = 20. The
    // start, kHour + 315, rounds down to kHour + 300.
    store->record(at(t0 + 365, 30));
    drain();
    EXPECT_EQ(
        raw.rows("SELECT ts, cpu FROM system"),
        (std::vector<std::vector<std::string>>{{std::to_string(int64_t(kHour) + 300), "20.0"}}));
}

TEST_F(HistoryRecording, QueriesSeeEverythingRecordedBeforeThem) {
    const Instant t0 = kHour + 15;
    // Seven snapshots reach from t0 to t0 + 60, so the last falls exactly one minute after the
    // start. There is no drain() before the query, because the query itself has to wait for them.
    for (int i = 0; i <= 6; ++i) store->record(at(t0 + 10 * i, 50));
    clock->set(t0 + 61);
    auto points = store->series(SystemColumn::cpu, HistoryRange::hour, t0 + 61);
    EXPECT_EQ(points, (std::vector<HistoryPoint>{{kHour, 50}}));
}

TEST(HistoryStoreOpening, AStoreThatCannotOpenOrWriteRecordsNothing) {
    TempDir dir;
    auto clock = std::make_shared<SettableClock>(kHour);
    platform::ScopedSystem fake{[&](platform::System& s) { s.clock = clock; }};
    // Enough activity for a working store to write a system row and an app row: the second
    // snapshot gives the app one counted second, and the flush writes what is still pending. The
    // clock is left at kHour + 80, which is when the stores of the later blocks are made.
    auto minute = [&](HistoryStore& store) {
        store.record(at(kHour + 1, 5, {app("a", "A", {process(1, 1, 1)})}));
        store.record(at(kHour + 2, 5, {app("a", "A", {process(1, 1, 1)})}));
        store.record(at(kHour + 70, 5, {app("a", "A", {process(1, 1, 1)})}));
        clock->set(kHour + 80);
        store.flush();
    };

    {  // a folder that does not exist
        const std::string path = dir.file("nowhere/history.sqlite");
        HistoryStore store{path};
        minute(store);
        EXPECT_FALSE(store.isOpen());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {  // read-only on an existing database: queries answer, nothing is written
        // A writable store is opened and closed first so that the file and its tables exist.
        // Neither the read-only store nor the raw connection is there to create them.
        const std::string path = dir.file("ro.sqlite");
        { HistoryStore writer{path}; }
        RawDb raw{path};
        raw.exec("INSERT INTO system (ts, cpu) VALUES (1000, 1)");
        HistoryStore reader{path, /*readOnly=*/true};
        EXPECT_TRUE(reader.isOpen());
        minute(reader);
        EXPECT_EQ(raw.number("SELECT count(*) FROM system"), 1);
        EXPECT_EQ(raw.number("SELECT count(*) FROM apps"), 0);
        // The planted row holds an average of 1 and stands for one minute, so the total is 1 × 60
        // s.
        EXPECT_EQ(reader.total(SystemColumn::cpu, 0, 2000), 60);
    }
    {  // a file that is not a database
        const std::string path = dir.file("garbage.sqlite");
        // SQLite opens a file without reading it and finds a bad header only at the first real
        // access, so opening without an error is not enough for isOpen() to be true.
        std::ofstream(path) << std::string(4096, 'x');
        HistoryStore store{path};
        EXPECT_FALSE(store.isOpen());  // so a recorder says so instead of losing everything
        minute(store);
        EXPECT_TRUE(store.series(SystemColumn::cpu, HistoryRange::day, kHour).empty());
        // Without a line break there is at most a header line, so no data row was exported.
        EXPECT_EQ(store.exportCSV(HistoryRange::day).find('\n'), std::string::npos);
    }
    {  // someone else's `system` table: its insert fails, the app rows still land
        const std::string path = dir.file("foreign.sqlite");
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The table has the name the store uses but lacks its columns, so creating it again
        // changes nothing and inserting into it fails.
        sqlite3_exec(db, "CREATE TABLE system (ts INTEGER PRIMARY KEY, other TEXT)", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
        HistoryStore store{path};
        minute(store);
        RawDb raw{path};
        EXPECT_EQ(raw.number("SELECT count(*) FROM system"), 0);
        // The two tables must not stand or fall together: a failed `system` insert may not roll
        // back or skip the app rows.
        EXPECT_EQ(raw.number("SELECT count(*) FROM apps WHERE app = 'A'"), 1);
    }
}

}  // namespace
}  // namespace velko
