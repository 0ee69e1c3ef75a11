// `velko watch` in a real terminal: tmux runs it in a detached 120×40 window; the test
// reads the screen with capture-pane, types keys, resizes the window and checks that
// the terminal is handed back. A copy of `yes` under a name of its own is the busy child.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/Process.hpp"
#include "velko/History.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell command's standard output.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Characters (not bytes) of a UTF-8 line.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The parameters of every select-graphic-rendition sequence ("ESC [ 1;7 m") in text.
std::set<std::string> sgrParameters(const std::string& text) {
    std::set<std::string> out;
    for (size_t at = text.find("\x1b["); at != std::string::npos; at = text.find("\x1b[", at + 1)) {
        const size_t end = text.find_first_not_of("0123456789;", at + 2);
        if (end == std::string::npos || text[end] != 'm') continue;
        std::stringstream ss(text.substr(at + 2, end - at - 2));
        for (std::string p; std::getline(ss, p, ';');) out.insert(p);
    }
    return out;
}

class WatchInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (capture("command -v tmux").empty())
            GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
        std::string pattern = (fs::temp_directory_path() / "velko-watch-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        socket = dir + "/tmux.sock";
    }
    void TearDown() override {
        if (!socket.empty()) capture(tmux("kill-server") + " 2>/dev/null");
        if (busy > 0) {
            ::kill(busy, SIGKILL);
            ::waitpid(busy, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string tmux(const std::string& args) const {
        return "tmux -S '" + socket + "' -f /dev/null " + args;
    }

    // Starts `command` in a detached window of the given size. When it ends the shell
    // prints its exit status and the terminal modes it left ("icanon echo" when they
    // were given back), then waits.
    void start(const std::string& command, int width, int height) {
        const std::string script = dir + "/run.sh";
        std::ofstream(script)
            << "#!/bin/sh\n"
            << command << "\n"
            << "echo velko-exit=$?\n"
            << "stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e echo | tr '\\n' ' '; echo\n"
            << "exec sleep 600\n";
        fs::permissions(script, fs::perms::owner_all);
        session = "w" + std::to_string(++started);
        const std::string cmd = tmux("new-session -d -s " + session + " -x " +
                                     std::to_string(width) + " -y " + std::to_string(height) +
                                     " -e TERM=xterm-256color -e LC_ALL=C.UTF-8 '" + script + "'");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // The program the window's shell runs, once it has started.
    pid_t program() {
        pid_t found = 0;
        velko::e2e::eventually(
            [&] {
                const std::string shell = format("#{pane_pid}");
                std::ifstream children("/proc/" + std::to_string(std::atoi(shell.c_str())) +
                                       "/task/" + std::to_string(std::atoi(shell.c_str())) +
                                       "/children");
                return static_cast<bool>(children >> found);
            },
            5s);
        return found;
    }

    // After the program ended: its exit status shown and the terminal handed back (out
    // of the alternate screen, cursor shown, line editing and echo on, no dashboard left).
    void expectHandedBack(const std::string& status) {
        ASSERT_TRUE(screenShows("velko-exit=" + status, 10s)) << last;
        ASSERT_TRUE(screenShows("icanon echo", 5s)) << last;
        EXPECT_EQ(format("#{alternate_on}"), "0\n");
        EXPECT_EQ(format("#{cursor_flag}"), "1\n");
        EXPECT_EQ(last.find("Problems:"), std::string::npos) << last;
    }

    std::string screen() const { return capture(tmux("capture-pane -p -t " + session)); }
    std::string format(const std::string& f) const {
        return capture(tmux("display-message -p -t " + session + " '" + f + "'"));
    }
    void keys(const std::string& k) const { capture(tmux("send-keys -t " + session + " " + k)); }

    bool screenShows(const std::string& needle, std::chrono::milliseconds limit = 20s) {
        return velko::e2e::eventually(
            [&] {
                last = screen();
                if (last.find(needle) != std::string::npos) return true;
                std::this_thread::sleep_for(100ms);
                return false;
            },
            limit);
    }

    // Starts a copy of `yes` called velkobusy writing into /dev/null: one busy core.
    void startBusyChild() {
        const std::string exe = dir + "/velkobusy";
        fs::copy_file("/usr/bin/yes", exe);
        busy = ::fork();
        ASSERT_GE(busy, 0);
        if (busy == 0) {
            FILE* null = std::freopen("/dev/null", "w", stdout);
            (void)null;
            ::execl(exe.c_str(), "velkobusy", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    std::string dir, socket, last, session;
    int started = 0;
    pid_t busy = -1;
};

TEST_F(WatchInTmux, HeaderBusyChildSortFilterResizeAndQuit) {
    startBusyChild();
    start(std::string(VELKO_BIN) + "/velko watch --interval 0.5", 120, 40);

    // The header and the table, then the busy child among the apps once rates are known.
    ASSERT_TRUE(screenShows("CPU*")) << last;
    EXPECT_NE(last.find("Memory "), std::string::npos) << last;
    EXPECT_EQ(last.rfind("CPU ", 0), 0u) << last;
    EXPECT_NE(last.find("Problems:"), std::string::npos) << last;
    ASSERT_TRUE(screenShows("velkobusy")) << last;

    keys("m");
    ASSERT_TRUE(screenShows("MEMORY*")) << last;
    EXPECT_NE(last.find("sorted by Memory"), std::string::npos) << last;

    // A live filter narrows the table to the child alone.
    keys("/");
    keys("velkobusy");
    keys("Enter");
    ASSERT_TRUE(screenShows("filter velkobusy")) << last;
    {
        const auto rows = lines(last);
        size_t header = rows.size();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].rfind("APP ", 0) == 0) header = i;
        ASSERT_LT(header + 1, rows.size()) << last;
        EXPECT_EQ(rows[header + 1].rfind("velkobusy", 0), 0u) << last;
        EXPECT_EQ(rows[header + 2].find_first_not_of(' '), std::string::npos)
            << "a second row: " << last;
        EXPECT_NE(rows[header + 1].find(std::to_string(busy)), std::string::npos) << last;
    }
    // Once rates are known the child shows as busy: APP PID PROCS THREADS CPU …
    EXPECT_TRUE(velko::e2e::eventually(
        [&] {
            last = screen();
            for (const auto& row : lines(last)) {
                if (row.rfind("velkobusy", 0) != 0) continue;
                std::stringstream ss(row);
                std::vector<std::string> cells;
                for (std::string c; ss >> c;) cells.push_back(c);
                if (cells.size() > 4 && cells[4].back() == '%' && std::atof(cells[4].c_str()) >= 10)
                    return true;
            }
            std::this_thread::sleep_for(100ms);
            return false;
        },
        20s))
        << last;

    // At 80×24 the layout is redrawn for the new size: one of each fixed line, nothing
    // wider than the window, the key footer on the last line. Until the program redraws,
    // tmux shows the bottom 24 rows of the old frame (its footer and filter line but not
    // its header), so the wait is for the header and the child's row in the table.
    ASSERT_EQ(std::system(tmux("resize-window -t " + session + " -x 80 -y 24").c_str()), 0);
    ASSERT_TRUE(velko::e2e::eventually(
        [&] {
            last = screen();
            const auto rows = lines(last);
            std::this_thread::sleep_for(100ms);
            bool childRow = false;
            for (const auto& row : rows) childRow = childRow || row.rfind("velkobusy", 0) == 0;
            return rows.size() == 24 && rows.back().rfind("c m p g d n sort", 0) == 0 &&
                   last.rfind("CPU ", 0) == 0 && childRow;
        },
        20s))
        << last;
    for (const auto& row : lines(last)) EXPECT_LE(characters(row), 80u) << row;
    EXPECT_EQ(count(last, "Problems:"), 1u) << last;
    EXPECT_EQ(count(last, " Apps "), 1u) << last;
    EXPECT_EQ(count(last, "APP "), 1u) << last;
    EXPECT_EQ(count(last, "c m p g d n sort"), 1u) << last;

    keys("q");
    expectHandedBack("0");
}

TEST_F(WatchInTmux, TerminationAndTinyWindowsLeaveTheTerminalUsable) {
    start(std::string(VELKO_BIN) + "/velko watch", 30, 8);
    ASSERT_TRUE(screenShows("Too small")) << last;
    EXPECT_EQ(lines(last).front().rfind("Too small", 0), 0u) << last;
    ASSERT_EQ(std::system(tmux("resize-window -t " + session + " -x 100 -y 30").c_str()), 0);
    ASSERT_TRUE(screenShows("Problems:")) << last;

    const pid_t pid = program();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    expectHandedBack("143");  // ended by the signal, as the shell sees it
}

TEST_F(WatchInTmux, HistoryChartFillsTheTerminalAndIsPlainTextInAPipe) {
    const std::string db = dir + "/history.sqlite";
    {
        velko::HistoryStore store(db);  // creates the tables
        ASSERT_TRUE(store.isOpen());
    }
    // Forty minutes alternating between 20 % and 80 % CPU, up to two minutes ago.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    const int64_t minute = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 120;
    std::string sql = "BEGIN;";
    for (int i = 0; i < 40; ++i)
        sql += "INSERT INTO system VALUES (" + std::to_string(minute - i * 60) + ", " +
               (i % 2 ? "80" : "20") +
               ", 8000000000, 3, 4.25, 1000, 2000, 300, 400, 55.5, 1200, 0, -1, 12, 0, 1);";
    sql += "COMMIT;";
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
    start(
        std::string(VELKO_BIN) + "/velko history series cpu --range hour --chart --db '" + db + "'",
        90, 20);
    ASSERT_TRUE(screenShows("velko-exit=0")) << last;
    const std::string shown = last;
    EXPECT_NE(shown.find("\u2524"), std::string::npos) << shown;  // the value axis
    EXPECT_NE(shown.find("\u2514"), std::string::npos) << shown;  // the time axis
    EXPECT_NE(shown.find("80.0%"), std::string::npos) << shown;
    for (const auto& row : lines(shown)) EXPECT_LE(characters(row), 90u) << row;

    const velko::e2e::Outcome piped = velko::e2e::run(
        std::string(VELKO_BIN) + "/velko",
        {"history", "series", "cpu", "--range", "hour", "--chart", "--db", db}, dir);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out.find("\u2524"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("80.0%"), std::string::npos) << piped.out;
}

TEST_F(WatchInTmux, NoCommandOpensTheDashboardOnATerminalAndColoursFollowNoColor) {
    start(std::string(VELKO_BIN) + "/velko", 100, 30);
    ASSERT_TRUE(screenShows("c m p g d n sort")) << last;
    // The header line of the table is drawn in colour (a 256-colour pair here).
    EXPECT_NE(capture(tmux("capture-pane -e -p -t " + session)).find("\x1b[38;5;"),
              std::string::npos);
    keys("q");
    expectHandedBack("0");
    start("env NO_COLOR=1 " + std::string(VELKO_BIN) + "/velko watch", 100, 30);
    ASSERT_TRUE(screenShows("c m p g d n sort")) << last;
    const std::string painted = capture(tmux("capture-pane -e -p -t " + session));
    const auto params = sgrParameters(painted);
    for (const char* colour :
         {"31", "32", "33", "34", "35", "36", "38", "41", "42", "43", "44", "45", "46", "48"})
        EXPECT_EQ(params.count(colour), 0u) << "colour " << colour << " in: " << painted;
    EXPECT_EQ(params.count("7"), 1u) << painted;  // reverse video marks the table's header
    keys("q");
    expectHandedBack("0");
}

TEST_F(WatchInTmux, ADumbTerminalGetsPlainFramesWithoutCursorControl) {
    start("env TERM=dumb " + std::string(VELKO_BIN) + "/velko watch --interval 0.3", 100, 30);
    ASSERT_TRUE(screenShows("c m p g d n sort")) << last;
    EXPECT_EQ(format("#{alternate_on}"), "0\n");  // no full-screen mode
    EXPECT_TRUE(sgrParameters(capture(tmux("capture-pane -e -p -t " + session))).empty());
    const pid_t pid = program();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(screenShows("velko-exit=130", 10s)) << last;
}

// Without a terminal: the status, one plain frame, or repeat blocks.
class WatchWithoutTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-watch-plain-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    velko::e2e::Outcome velko(const std::string& args) {
        const std::string cmd = std::string(VELKO_BIN) + "/velko " + args + " >'" + dir +
                                "/out' 2>'" + dir + "/err' </dev/null";
        velko::e2e::Outcome r;
        const int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = velko::e2e::slurp(dir + "/out");
        r.err = velko::e2e::slurp(dir + "/err");
        return r;
    }
    std::string dir;
};

TEST_F(WatchWithoutTerminal, NoCommandPrintsTheStatusAndWatchNeedsATerminalOrOnce) {
    const auto status = velko("");
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("CPU ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("\nMemory "), std::string::npos) << status.out;

    const auto refused = velko("watch");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("needs a terminal"), std::string::npos) << refused.err;

    const auto frame = velko("watch --once --metric memory");
    ASSERT_EQ(frame.status, 0) << frame.err;
    EXPECT_NE(frame.out.find("MEMORY*"), std::string::npos) << frame.out;
    EXPECT_EQ(frame.out.find('\x1b'), std::string::npos);  // plain text
    const auto sized = velko("watch --once");              // COLUMNS and LINES unset: 120x40
    EXPECT_EQ(lines(sized.out).size(), 40u) << sized.out;

    const auto badFilter = velko("watch --once --filter 'port:http'");
    EXPECT_EQ(badFilter.status, 2);
    EXPECT_NE(badFilter.err.find("a port is a whole number"), std::string::npos) << badFilter.err;
}

TEST_F(WatchWithoutTerminal, RepeatModesPrintOneBlockOrOneJsonLinePerTick) {
    const auto json = velko("--json top --interval 0.2 --count 3 --limit 2");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto docs = lines(json.out);
    ASSERT_EQ(docs.size(), 3u) << json.out;
    for (const auto& d : docs) {
        const auto rows = nlohmann::json::parse(d);
        ASSERT_TRUE(rows.is_array()) << d;
        EXPECT_LE(rows.size(), 2u);
        if (!rows.empty()) {
            EXPECT_TRUE(rows[0].contains("cpu_percent")) << d;
        }
    }

    const auto status = velko("--json status --interval 0.2 --count 2");
    ASSERT_EQ(status.status, 0) << status.err;
    const auto maps = lines(status.out);
    ASSERT_EQ(maps.size(), 2u) << status.out;
    for (const auto& m : maps) EXPECT_TRUE(nlohmann::json::parse(m).contains("cpu")) << m;

    const auto text = velko("top --interval 0.2 --count 2 --limit 1");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(count(text.out, "APP "), 2u) << text.out;
    EXPECT_NE(text.out.find("\n\nAPP "), std::string::npos) << text.out;  // blocks apart

    EXPECT_EQ(velko("top --interval 0").status, 2);
    EXPECT_EQ(velko("status --interval 1 --count 0").status, 2);
}

}  // namespace
