// Every command's --json document on recorded machines, compared byte for byte with the
// documents kept under tests/fixtures/golden/json/. Scripts read these documents: a key
// renamed, reordered or retyped anywhere between the records and the printer shows here.
//
// Each case runs the real binary on fixture roots only (proc, sys, var, an empty home), so
// nothing of the machine running the test leaks in. The history cases write their rows a
// few minutes before now; those instants are the only time-dependent figures and are
// replaced by names ("@MINUTE@", "@MINUTE_ISO@", ...) before comparing, as are the paths
// of the checkout and the scratch folder and the user names this machine's account
// database gives the fixtures' user ids.
//
// After a deliberate change to a document, regenerate with
//   VELKO_UPDATE_GOLDENS=1 build/velko_e2e_tests --gtest_filter='JsonGolden*'
// and review the diff.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/Process.hpp"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;

const std::string fixtures = VELKO_FIXTURES;
const std::string linux_ = fixtures + "/linux";

struct Case {
    std::string name;                // the golden file's name, without ".json"
    std::vector<std::string> roots;  // PROC=… SYS=… VAR=… SMC=… (fixture folders)
    std::vector<std::string> args;   // after "--json"
    int status = 0;
};

std::string iso(int64_t t) {
    time_t secs = t;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class JsonGolden : public ::testing::Test {
protected:
    static inline fs::path scratch;
    static inline int64_t minute = 0;  // the newest history row, two minutes before now
    // A fixed hour, far in the past, for the hourly app rows read with --from/--to.
    static constexpr int64_t hour = 1700000000 / 3600 * 3600;

    static void SetUpTestSuite() {
        scratch = fs::temp_directory_path() / ("velko-golden-" + std::to_string(::getpid()));
        fs::remove_all(scratch);
        for (const char* dir : {"home/data", "home/cache", "nothing", "var"})
            fs::create_directories(scratch / dir);
        minute = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 120;
        writeHistory();
        std::ofstream(scratch / "hooks.log") << "2026-03-01T10:00:00Z build started\n"
                                             << "2026-03-01T10:05:00Z build done\n";
    }
    static void TearDownTestSuite() { fs::remove_all(scratch); }

    static void writeHistory() {
        const std::string db = (scratch / "history.sqlite").string();
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        const std::string m = std::to_string(minute), m1 = std::to_string(minute - 60),
                          m2 = std::to_string(minute - 120), hr = std::to_string(hour);
        const std::string sql =
            "CREATE TABLE system (ts INTEGER PRIMARY KEY, cpu REAL, memory REAL, gpu REAL, power "
            "REAL, "
            "disk_r REAL, disk_w REAL, net_in REAL, net_out REAL, temp REAL, fan REAL, ane REAL, "
            "battery REAL, pressure REAL, swap REAL, charging REAL);"
            "CREATE TABLE apps (hour INTEGER, app TEXT, cpu REAL, mem REAL, energy REAL, disk_w "
            "REAL, "
            "disk_r REAL, net_in REAL, net_out REAL, PRIMARY KEY(hour, app));"
            "INSERT INTO system VALUES (" +
            m2 +
            ", 40, 7000000000, 10, 6.5, 10, 20, 30, 40, 61, 2400, 0.5, 64, 20, 0, 0);"
            "INSERT INTO system VALUES (" +
            m1 +
            ", 30, 7500000000, 5, 5.25, 100, 200, 300, 400, 58, 1800, 0, 60, 15, 1000, 0);"
            "INSERT INTO system VALUES (" +
            m +
            ", 12.5, 8000000000, 3, 4.25, 1000, 2000, 300, 400, 55.5, 1200, 0, 57, 12, 0, 0);"
            "INSERT INTO apps VALUES (" +
            hr +
            ", 'Acme, Inc.', 25, 1000, 0.5, 10, 20, 30, 40);"
            "INSERT INTO apps VALUES (" +
            hr +
            ", 'bash', 1, 5000, 0, 0, 0, 0, 0);"
            "INSERT INTO apps VALUES (" +
            hr + ", 'Firefox', 12.25, 900000000, 2.5, 4096, 8192, 1e6, 2e5);";
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(h);
    }

    // What depends on the machine running the test rather than on the fixtures, by name:
    // the instants of the history rows, the checkout's and the scratch folder's paths, and
    // the names this machine's account database gives the fixtures' user ids.
    static std::string masked(std::string text) {
        replaceAll(text, scratch.string(), "@SCRATCH@");
        replaceAll(text, fixtures, "@FIXTURES@");
        for (uint32_t uid : {0u, 101u, 999u, 1000u, 1001u, 65534u}) {
            const passwd* pw = ::getpwuid(uid);
            const std::string name =
                pw && pw->pw_name && *pw->pw_name ? pw->pw_name : std::to_string(uid);
            replaceAll(text, "\"user\": \"" + name + "\"",
                       "\"user\": \"@USER-" + std::to_string(uid) + "@\"");
        }
        for (int back : {0, 1, 2}) {
            const int64_t t = minute - 60 * back;
            const std::string tag = back == 0 ? "MINUTE" : "MINUTE-" + std::to_string(back);
            replaceAll(text, std::to_string(t) + ".0", "@" + tag + "@");
            replaceAll(text, iso(t), "@" + tag + "_ISO@");
        }
        return text;
    }

    // Runs `velko --json args` with only the case's roots and an empty home.
    static Outcome velko(const Case& c) {
        std::vector<std::pair<std::string, std::string>> env{
            {"VELKO_PROC_ROOT", linux_ + "/serve-desk/proc"},
            {"VELKO_SYS_ROOT", linux_ + "/laptop-discharging/sys"},
            {"VELKO_VAR_ROOT", (scratch / "var").string()},
            {"VELKO_HELPER_SOCKET", (scratch / "no-helper.sock").string()},
            {"HOME", (scratch / "home").string()},
            {"XDG_DATA_HOME", (scratch / "home/data").string()},
            {"XDG_CACHE_HOME", (scratch / "home/cache").string()},
            {"XDG_DATA_DIRS", (scratch / "nothing").string()},
            {"VELKO_UNIT_PATH", (scratch / "nothing").string()},
            {"LANG", "C.UTF-8"},
            {"TZ", "UTC"},
        };
        std::string smc;
        for (const auto& root : c.roots) {
            const auto eq = root.find('=');
            const std::string key = root.substr(0, eq), value = root.substr(eq + 1);
            if (key == "SMC") {
                // A copy: the emulator keeps writes in its file.
                smc = (scratch / (c.name + ".smc.json")).string();
                fs::copy_file(value, smc, fs::copy_options::overwrite_existing);
                continue;
            }
            for (auto& [name, v] : env)
                if (name == "VELKO_" + key + "_ROOT" || name == key) v = value;
        }
        env.emplace_back("VELKO_SMC_EMULATOR", smc);
        for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "LC_ALL", "LC_MESSAGES"})
            env.emplace_back(name, "");
        // The other tests in this program run in the environment they were started in.
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [name, v] : env) {
            const char* old = std::getenv(name.c_str());
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (v.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), v.c_str(), 1);
        }

        std::vector<std::string> all{"--json"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        const fs::path dir = scratch / ("run-" + c.name);
        fs::create_directories(dir);
        Outcome r = run(VELKO_BIN "/velko", all, dir.string(), std::chrono::seconds(60));
        for (const auto& [name, old] : saved) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        return r;
    }
};

std::vector<Case> cases() {
    const std::string desk = linux_ + "/desktop";
    const std::vector<std::string> desktop{"PROC=" + desk + "/proc", "VAR=" + desk + "/var",
                                           "SYS=" + linux_ + "/two-gpus/sys",
                                           "XDG_DATA_DIRS=" + desk + "/share:" + desk + "/flatpak",
                                           "VELKO_UNIT_PATH=" + desk + "/systemd/system"};
    auto sys = [&](const std::string& scenario) {
        return "SYS=" + linux_ + "/" + scenario + "/sys";
    };
    std::vector<Case> all{
        // status on each kind of recorded machine
        {"status-laptop-discharging", {}, {"status"}},
        {"status-two-gpus", {sys("two-gpus")}, {"status"}},
        {"status-thinkpad-two-batteries", {sys("thinkpad-two-batteries")}, {"status"}},
        {"status-plugged-in-85-percent", {sys("laptop-plugged-in-85-percent")}, {"status"}},
        {"status-charging-energy-units", {sys("laptop-charging-energy-units")}, {"status"}},
        {"status-desktop-no-battery", {sys("desktop-no-battery")}, {"status"}},
        {"status-desktop-no-cpu-sensor", {sys("desktop-no-cpu-sensor")}, {"status"}},
        {"status-hwmon-intel-laptop", {sys("hwmon-intel-laptop")}, {"status"}},
        {"status-framework-two-fans", {sys("framework-16-two-fans")}, {"status"}},
        {"status-thinkpad-battery-fan", {sys("thinkpad-t14-battery-fan")}, {"status"}},
        {"status-rapl-intel-laptop", {sys("rapl-intel-laptop")}, {"status"}},
        {"status-hybrid-cpu",
         {"PROC=" + linux_ + "/hybrid-cpu/proc", sys("hybrid-cpu")},
         {"status"}},
        {"status-smc-emulator",
         {"SMC=" + fixtures + "/smc/apple-silicon-laptop-two-fans.json"},
         {"status"}},
        {"status-demo", {}, {"--demo-data", "status"}},
        {"problems-laptop-discharging", {}, {"problems"}},
        {"problems-demo", {}, {"--demo-data", "problems"}},
        // sensors
        {"sensors-hwmon-intel-laptop", {sys("hwmon-intel-laptop")}, {"sensors"}},
        {"sensors-hwmon-amd-desktop", {sys("hwmon-amd-desktop")}, {"sensors"}},
        {"sensors-nct6775-fans", {sys("desktop-nct6775-fans")}, {"sensors"}},
        {"sensors-amdgpu-fan", {sys("desktop-amdgpu-fan")}, {"sensors"}},
        {"sensors-hwmon-edge-readings", {sys("hwmon-edge-readings")}, {"sensors"}},
        {"sensors-smc-emulator",
         {"SMC=" + fixtures + "/smc/apple-silicon-laptop-two-fans.json"},
         {"sensors"}},
        // apps: top, find, inspect, quit
        {"top-serve-desk", {}, {"top"}},
        {"top-desktop", desktop, {"top", "--limit", "50"}},
        {"top-desktop-memory", desktop, {"top", "--metric", "memory", "--limit", "3"}},
        {"top-desktop-limit-0", desktop, {"top", "--limit", "0"}},
        {"top-processes", {"PROC=" + linux_ + "/processes/proc"}, {"top", "--limit", "50"}},
        {"top-demo", {}, {"--demo-data", "top", "--limit", "20"}},
        {"top-demo-gpu", {}, {"--demo-data", "top", "--metric", "gpu", "--limit", "5"}},
        {"find-desktop-word", desktop, {"find", "fire"}},
        {"find-desktop-user", desktop, {"find", "user:root"}},
        {"find-desktop-pid", desktop, {"find", "pid:1"}},
        {"find-desktop-regex", desktop, {"find", "/^(bash|sshd)$/"}},
        {"find-desktop-nothing", desktop, {"find", "no-such-app-anywhere"}},
        {"find-serve-desk-memory", {}, {"find", "mem>1mb"}},
        {"find-demo", {}, {"--demo-data", "find", "chrome"}},
        {"find-demo-cpu", {}, {"--demo-data", "find", "cpu>5"}},
        {"find-unreadable-filter", {}, {"find", "cpu>abc"}, 2},
        {"inspect-desktop-init", desktop, {"inspect", "1"}},
        {"inspect-serve-desk-server", {}, {"inspect", "4242"}},
        {"inspect-missing-pid", {}, {"inspect", "999999"}, 1},
        {"quit-desktop-firefox", desktop, {"quit", "Firefox"}, 1},
        {"quit-processes-nothing",
         {"PROC=" + linux_ + "/processes/proc"},
         {"quit", "no-such-app"},
         1},
        // developer views
        {"projects-serve-desk", {}, {"projects"}},
        {"projects-desktop", desktop, {"projects"}},
        {"ports-serve-desk", {}, {"ports"}},
        {"volumes-serve-desk", {}, {"volumes"}},
        // coding agents on an empty home
        {"agents-empty-home", {}, {"agents"}},
        {"tokens-empty-home", {}, {"tokens"}},
        {"limits-empty-home", {}, {"limits"}},
        // the hook log
        {"log-tail", {}, {"log", "tail", "--file", "@SCRATCH@/hooks.log"}},
        // history on a database written by the suite
        {"history-series-cpu-hour",
         {},
         {"history", "series", "cpu", "--range", "hour", "--db", "@DB@"}},
        {"history-series-battery-hour",
         {},
         {"history", "series", "battery", "--range", "hour", "--db", "@DB@"}},
        {"history-peak-temp-hour",
         {},
         {"history", "peak", "temp", "--range", "hour", "--db", "@DB@"}},
        {"history-discharges", {}, {"history", "discharges", "--db", "@DB@"}},
        {"history-export-hour", {}, {"history", "export", "--range", "hour", "--db", "@DB@"}},
        {"history-export-apps",
         {},
         {"history", "export-apps", "--from", std::to_string(1700000000 / 3600 * 3600), "--to",
          std::to_string(1700000000 / 3600 * 3600), "--db", "@DB@"}},
        {"history-top-apps-mem",
         {},
         {"history", "top-apps", "--order-by", "mem", "--from",
          std::to_string(1700000000 / 3600 * 3600 - 60), "--to",
          std::to_string(1700000000 / 3600 * 3600 + 60), "--db", "@DB@"}},
        {"history-top-apps-energy",
         {},
         {"history", "top-apps", "--order-by", "energy", "--limit", "2", "--from",
          iso(1700000000 / 3600 * 3600 - 3600), "--to", iso(1700000000 / 3600 * 3600 + 3600),
          "--db", "@DB@"}},
    };
    return all;
}

TEST_F(JsonGolden, EveryCommandPrintsTheSameDocumentAsRecorded) {
    const bool update = std::getenv("VELKO_UPDATE_GOLDENS") != nullptr;
    const fs::path dir = fs::path(fixtures) / "golden/json";
    if (update) fs::create_directories(dir);
    for (Case c : cases()) {
        SCOPED_TRACE(c.name);
        for (auto& a : c.args) {
            replaceAll(a, "@DB@", (scratch / "history.sqlite").string());
            replaceAll(a, "@SCRATCH@", scratch.string());
        }
        const Outcome r = velko(c);
        EXPECT_EQ(r.status, std::optional<int>(c.status)) << r.err;
        const std::string got = masked(r.out);
        const fs::path file = dir / (c.name + ".json");
        if (update) {
            std::ofstream(file, std::ios::binary) << got;
            continue;
        }
        ASSERT_TRUE(fs::exists(file))
            << file << " is missing; regenerate with VELKO_UPDATE_GOLDENS=1";
        EXPECT_EQ(got, slurp(file.string())) << "velko --json differs from " << file;
    }
}

}  // namespace
}  // namespace velko::e2e
