// `velko history` run as a program on a database this test writes itself.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

// Runs the built command-line program through the shell and checks its exit status, stdout and
// stderr against a SQLite database the test has just filled. Each test gets its own scratch
// folder, which holds the database and the two files that capture the program's output. A test
// creates the tables first, then inserts rows, then runs the program, whose captured output comes
// back as one value. Most rows are timed relative to the current clock, because the ranges under
// test reach back from now.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// A file that can't be opened reads as an empty string, not as an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HistoryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a mutable string and holds
        // the real folder name only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-history-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        db = dir + "/history.sqlite";
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Opens and closes its own connection on each call, so the test holds no handle or lock while
    // the program runs. The ASSERT leaves only this helper; the calling test carries on after it.
    void sql(const std::string& text) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(h);
    }

    // WAL mode is stored in the database file, so later connections, the program's included, get
    // it too. The primary keys allow one system row per timestamp and one row per app and hour; a
    // duplicate insert fails the test.
    void createTables() {
        sql("PRAGMA journal_mode=WAL;"
            "CREATE TABLE system (ts INTEGER PRIMARY KEY, cpu REAL, memory REAL, gpu REAL, "
            "power REAL, disk_r REAL, disk_w REAL, net_in REAL, net_out REAL, temp REAL, fan REAL, "
            "ane REAL, battery REAL, pressure REAL, swap REAL, charging REAL);"
            "CREATE TABLE apps (hour INTEGER, app TEXT, cpu REAL, mem REAL, energy REAL, "
            "disk_w REAL, disk_r REAL, net_in REAL, net_out REAL, PRIMARY KEY(hour, app));");
    }

    // `runAs` is pasted directly before the program's path, so it must end in a space. `args`
    // reaches the shell as written, so callers quote paths and values themselves. Each call
    // overwrites the previous output files.
    Outcome velko(const std::string& args, const std::string& runAs = "") {
        const std::string out = dir + "/out", err = dir + "/err";
        // The shell opens the redirections before it starts the command, so output can be captured
        // even when `runAs` switches to a user who may not write in the folder.
        const std::string cmd = runAs + std::string(VELKO_BIN) + "/velko " + args + " >'" + out +
                                "' 2>'" + err + "' </dev/null";
        Outcome r;
        int raw = std::system(cmd.c_str());
        // system() returns a wait status, not an exit code: on Linux exit code 2 arrives as 512
        // and is unpacked to 2 here. -1 means there was no normal exit.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Formats epoch seconds as UTC, so 1700000000 gives 2023-11-14T22:13:20Z whatever the local
    // time zone.
    static std::string iso(int64_t t) {
        time_t secs = t;
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return buf;
    }

    std::string dir, db;
};

TEST_F(HistoryCommand, ExportPrintsTheHeaderAndTheRowsOfTheRange) {
    createTables();
    // Rounds down to a whole minute, then goes back two: 1700000000 becomes 1699999980, then
    // 1699999860. The row is therefore two to three minutes old, well inside the hour range.
    const int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 120;
    sql("INSERT INTO system VALUES (" + std::to_string(minute) +
        ", 12.5, 8000000000, 3, 4.25, 1000, 2000, 300, 400, 55.5, 1200, 0, -1, 12, 0, 1);"
        "INSERT INTO system (ts, cpu) VALUES (" +
        std::to_string(minute - 7200) + ", 99);");

    Outcome r = velko("history export --db '" + db + "' --range hour");
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole output also proves that the two-hour-old row is left out.
    EXPECT_EQ(r.out,
              "time,cpu,memory,gpu,power,disk_r,disk_w,net_in,net_out,temp,fan,ane,battery,"
              "pressure,swap,charging\n" +
                  iso(minute) +
                  ",12.50,8000000000.00,3.00,4.25,1000.00,2000.00,300.00,400.00,55.50,1200.00,"
                  "0.00,-1.00,12.00,0.00,1.00\n");

    // The two-hour-old row belongs to the day range.
    r = velko("history export --db '" + db + "'");
    EXPECT_EQ(r.status, 0);
    // The match stops after the cpu value, so the test doesn't fix how the unset columns print.
    EXPECT_NE(r.out.find(iso(minute - 7200) + ",99.00,"), std::string::npos) << r.out;
}

TEST_F(HistoryCommand, ExportAppsAndTopAppsReadTheHourlyRows) {
    createTables();
    const int64_t hour = static_cast<int64_t>(std::time(nullptr)) / 3600 * 3600 - 3600;
    sql("INSERT INTO apps VALUES (" + std::to_string(hour) +
        ", 'Acme, Inc.', 25, 1000, 0.5, 10, 20, 30, 40);"
        "INSERT INTO apps VALUES (" +
        std::to_string(hour) + ", 'bash', 1, 5000, 0, 0, 0, 0, 0);");

    // Both bounds are the same hour, so the rows appear only if each end of the range is
    // inclusive.
    Outcome r = velko("history export-apps --db '" + db + "' --from " + std::to_string(hour) +
                      " --to " + std::to_string(hour));
    EXPECT_EQ(r.status, 0) << r.err;
    // The comma in the app name comes out as a space, hence the two spaces, and each row keeps
    // nine fields.
    EXPECT_EQ(r.out,
              "hour,app,cpu_avg_percent,memory_peak_bytes,energy_wh,disk_written,disk_read,net_in,"
              "net_out\n" +
                  iso(hour) + ",Acme  Inc.,25.00,1000.00,0.50,10.00,20.00,30.00,40.00\n" +
                  iso(hour) + ",bash,1.00,5000.00,0.00,0.00,0.00,0.00,0.00\n");

    // bash leads on memory (5000 against 1000) but trails on cpu (1 against 25), so with a limit
    // of 1 it shows that the ordering was applied. `--from` is given as ISO time here and as epoch
    // seconds above.
    r = velko("--json history top-apps --db '" + db + "' --order-by mem --limit 1 --from " +
              iso(hour));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[\n  {\n    \"app\": \"bash\",\n    \"cpu\": 1.0,\n    \"diskRead\": 0.0,\n    "
              "\"diskWrite\": 0.0,\n    \"energy\": 0.0,\n    \"memory\": 5000.0,\n    \"netIn\": "
              "0.0,\n    \"netOut\": 0.0\n  }\n]\n");
}

TEST_F(HistoryCommand, JsonExportsAreOneJsonStringHoldingTheCsv) {
    createTables();
    const int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 120;
    const int64_t hour = minute / 3600 * 3600;
    sql("INSERT INTO system (ts, cpu) VALUES (" + std::to_string(minute) +
        ", 7);"
        "INSERT INTO apps VALUES (" +
        std::to_string(hour) + ", 'bash', 1, 5000, 0, 0, 0, 0, 0);");

    for (const std::string args : {"history export --range hour", "history export-apps"}) {
        SCOPED_TRACE(args);
        const Outcome text = velko(args + " --db '" + db + "'");
        const Outcome json = velko("--json " + args + " --db '" + db + "'");
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(json.status, 0) << json.err;
        // With exceptions turned off, invalid JSON yields a discarded value, which fails the
        // is_string check and prints the output.
        const auto doc = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(doc.is_string()) << json.out;
        // The text form ends in one newline that the JSON string doesn't carry.
        EXPECT_EQ(doc.get<std::string>() + "\n", text.out);
    }
}

TEST_F(HistoryCommand, FailuresAndBadUsageHaveTheirOwnExitStatus) {
    Outcome missing = velko("history export --db '" + dir + "/none/history.sqlite'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "Couldn't open the history database at " + dir + "/none/history.sqlite\n");
    // A failed read must not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir + "/none"));

    // With a readable database in place, status 2 can only come from the arguments; a database
    // that can't be opened gives 1.
    createTables();
    for (const char* args :
         {"history series nonsense", "history export --range fortnight",
          "history top-apps --order-by 'cpu; DROP TABLE apps'",
          "history export-apps --from yesterday", "history export-apps --from 2025-01-31T-1:30",
          "history discharges --days -1",
          "history top-apps --from 1000000000000000000000000000000"}) {
        SCOPED_TRACE(args);
        Outcome r = velko(std::string(args) + " --db '" + db + "'");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST_F(HistoryCommand, ADamagedOrUnreadableDatabaseIsReportedNotReadAsNoHistory) {
    createTables();
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60 * 60;
    // Enough rows that the table spans pages beyond the first ones.
    std::string rows = "BEGIN;";
    // One row per second from now - 3000 to now - 1001: distinct keys, all within the day range.
    for (int i = 0; i < 2000; ++i)
        rows +=
            "INSERT INTO system (ts, cpu) VALUES (" + std::to_string(now - 3000 + i) + ", 12.5);";
    // The checkpoint moves the WAL's pages into the main file, the only one copied below.
    sql(rows + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string whole = slurp(db);
    // The copy keeps 8192 bytes, so a larger original guarantees that the cut loses data.
    ASSERT_GT(whole.size(), 16384u);

    const std::string notADatabase = dir + "/notes.sqlite";
    std::ofstream(notADatabase) << std::string(4096, 'x');
    const std::string truncated = dir + "/truncated.sqlite";
    // The start of the file survives, so SQLite still recognises its header and fails later, on
    // the missing pages.
    std::ofstream(truncated, std::ios::binary) << whole.substr(0, 8192);

    // `words` is part of SQLite's own message, which has to reach the user in both text and JSON
    // modes.
    struct Case {
        std::string file, words;
    } cases[] = {{notADatabase, "file is not a database"}, {truncated, "malformed"}};
    for (const auto& c : cases) {
        for (const char* args : {"history series cpu --range day", "history peak cpu --range day",
                                 "history export --range day", "history discharges"}) {
            SCOPED_TRACE(c.file + " " + args);
            const Outcome text = velko(std::string(args) + " --db '" + c.file + "'");
            EXPECT_EQ(text.status, 1);
            EXPECT_EQ(text.out, "");
            EXPECT_NE(text.err.find("Couldn't read the history database at " + c.file),
                      std::string::npos)
                << text.err;
            EXPECT_NE(text.err.find(c.words), std::string::npos) << text.err;

            // In JSON mode the failure is a document on stdout, while the exit status stays 1.
            const Outcome json = velko(std::string("--json ") + args + " --db '" + c.file + "'");
            EXPECT_EQ(json.status, 1);
            const auto doc = nlohmann::json::parse(json.out, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << json.out;
            EXPECT_EQ(doc["available"], false);
            EXPECT_NE(doc["reason"].get<std::string>().find(c.words), std::string::npos)
                << json.out;
        }
    }

    // The whole file still reads.
    const Outcome good = velko("history series cpu --range day --db '" + db + "'");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out.find("0 points"), std::string::npos) << good.out;
}

TEST_F(HistoryCommand, ADatabaseInAFolderTheReaderMayNotWriteIsReportedAsUnreadable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    createTables();
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) / 60 * 60;
    sql("INSERT INTO system (ts, cpu) VALUES (" + std::to_string(now) + ", 40);");
    // The history of another user, in a folder where this reader cannot create the
    // lock files a database in WAL mode needs.
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                 std::filesystem::perms::others_exec);
    // The file itself is readable by everyone, so the failure comes from the folder's permissions
    // and not from the file's.
    std::filesystem::permissions(
        db, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    const Outcome r = velko("history series cpu --range hour --db '" + db + "'",
                            "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Couldn't read the history database at " + db), std::string::npos)
        << r.err;
}

}  // namespace
