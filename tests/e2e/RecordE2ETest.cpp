// velko record run as a program: a stop signal writes out what was gathered, so the
// database has its rows although no minute has ended.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/Process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string velkoBin = VELKO_BIN "/velko";

// The first column of the first row of `sql`, as text; empty when there is none.
std::string firstValue(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string value;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            if (const auto* text = sqlite3_column_text(st, 0))
                value = reinterpret_cast<const char*>(text);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return value;
}

int64_t countRows(const std::string& db, const char* table) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    int64_t n = -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

class RecordCommand : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-record-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

TEST_P(RecordCommand, StopSignalFlushesAndExitsZero) {
    const std::string db = (dir / "history.sqlite").string();
    // Apps are recorded from the second recorded tick on, after an unrecorded first one
    // that is cold and slow on a loaded machine: a run too short for that is run again
    // with a longer window. Every run must end on the signal with status 0.
    for (const int window : {1500, 4000, 10000}) {
        SCOPED_TRACE(window);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
        velko::e2e::Process rec(velkoBin, {"record", "--interval", "0.2", "--db", db},
                                (dir / "out").string(), (dir / "err").string());
        ASSERT_TRUE(rec.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(window));
        // Still sampling: the run ends only on the signal.
        EXPECT_EQ(rec.wait(std::chrono::milliseconds(0)), std::nullopt);
        rec.signal(GetParam());
        EXPECT_EQ(rec.wait(std::chrono::seconds(10)), std::optional<int>(0))
            << velko::e2e::slurp((dir / "err").string());
        if (countRows(db, "apps") > 0) break;
    }

    EXPECT_EQ(countRows(db, "system"), 1);
    EXPECT_GT(countRows(db, "apps"), 0);
    // Not a terminal: no live status line.
    EXPECT_EQ(velko::e2e::slurp((dir / "out").string()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordCommand, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(RecordCommandDemo, RecordsTheDemoApps) {
    std::string pattern = (fs::temp_directory_path() / "velko-record-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string db = (dir / "history.sqlite").string();
    // Several ticks even when a loaded machine makes the first, cold one slow: a run
    // too short to record an app is run again with a longer window.
    for (const int window : {3000, 10000}) {
        SCOPED_TRACE(window);
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
        velko::e2e::Process rec(velkoBin,
                                {"--demo-data", "record", "--interval", "0.2", "--db", db},
                                (dir / "out").string(), (dir / "err").string());
        ASSERT_TRUE(rec.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(window));
        rec.signal(SIGTERM);
        EXPECT_EQ(rec.wait(std::chrono::seconds(10)), std::optional<int>(0));
        if (countRows(db, "apps") > 0) break;
    }
    // Chrome's four demo processes use 70 % CPU or more at every tick.
    const std::string cpu = firstValue(db, "SELECT cpu FROM apps WHERE app = 'Google Chrome'");
    ASSERT_FALSE(cpu.empty());
    EXPECT_GT(std::stod(cpu), 60.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(RecordCommandErrors, DatabaseThatCannotOpenIsAFailure) {
    // A folder that does not exist, and a file that is not a database: either way
    // nothing could be kept, so recording must not start and report success.
    std::string pattern = (fs::temp_directory_path() / "velko-record-bad-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "garbage.sqlite") << std::string(4096, 'x');
    for (const std::string& db : {std::string("/nonexistent-velko-dir/history.sqlite"),
                                  (dir / "garbage.sqlite").string()}) {
        SCOPED_TRACE(db);
        const auto r = velko::e2e::run(velkoBin, {"record", "--db", db}, dir.string());
        EXPECT_EQ(r.status, std::optional<int>(1));
        EXPECT_NE(r.err.find("Cannot open the history database"), std::string::npos) << r.err;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
