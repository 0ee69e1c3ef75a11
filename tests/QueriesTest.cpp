#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <fstream>
#include <sstream>

#include "fakes/FakeCommands.hpp"
#include "fakes/FakeFacts.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Queries.hpp"

namespace velko {
namespace {

using Queries::Map;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELKO_FIXTURES) + "/pmset/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessSample process(int32_t pid, double cpu, uint32_t uid = 501, std::string name = "p") {
    ProcessSample p;
    p.pid = pid;
    p.uid = uid;
    p.name = std::move(name);
    p.cpu = cpu;
    p.memory = 1000;
    return p;
}

AppGroup group(std::string id, std::string name, std::vector<ProcessSample> ps,
               std::optional<std::string> bundle = std::nullopt,
               std::optional<std::string> path = std::nullopt) {
    AppGroup g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.processes = std::move(ps);
    g.bundleID = std::move(bundle);
    g.bundlePath = std::move(path);
    return g;
}

TEST(Queries, Round1HalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(Queries::round1(1.25), 1.3);
    EXPECT_DOUBLE_EQ(Queries::round1(-1.25), -1.3);
    EXPECT_DOUBLE_EQ(Queries::round1(7.349), 7.3);
    EXPECT_DOUBLE_EQ(Queries::round1(0), 0);
}

TEST(Queries, StatusShapes) {
    Snapshot s;
    s.cpu.total = 12.345;
    s.cpu.coreCount = 8;
    s.memory.pressureLevel = 1;
    s.sensors.fans.push_back({0, "Left", 2400.9, 1200, 5800, 2000, true});
    Map m = Queries::status(s);
    EXPECT_FALSE(m.contains("battery"));
    EXPECT_EQ(m["cpu"]["percent"], 12.3);
    EXPECT_EQ(m["cpu"]["cores"], 8);
    EXPECT_EQ(m["disk"]["free"], 0);
    EXPECT_EQ(m["disk"]["total"], 0);
    EXPECT_EQ(m["fans"][0]["rpm"], 2400);
    EXPECT_EQ(m["fans"][0]["max"], 5800);
    EXPECT_EQ(m["fans"][0]["manual"], true);
    EXPECT_TRUE(m["problems"].is_array());
    s.power = {.cpuW = 4.04, .gpuW = 0.5, .aneW = 0, .dramW = 1.26, .valid = true};
    EXPECT_EQ(Queries::status(s)["power"], (Map{{"cpu_w", 4.0}, {"gpu_w", 0.5}, {"ane_w", 0.0}, {"dram_w", 1.3}}));

    // A damaged speed key must still give a whole number, never an undefined conversion.
    s.sensors.fans = {{0, "A", std::nan(""), 0, HUGE_VAL, 0, false}, {1, "B", -1e300, 0, 1e300, 0, false}};
    m = Queries::status(s);
    EXPECT_EQ(m["fans"][0]["rpm"], 0);
    EXPECT_EQ(m["fans"][0]["max"], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(m["fans"][1]["rpm"], std::numeric_limits<int64_t>::min());
    EXPECT_EQ(m["fans"][1]["max"], std::numeric_limits<int64_t>::max());
    s.sensors.fans.clear();

    for (auto [level, text] : std::vector<std::pair<int, const char*>>{
             {0, "Normal"}, {1, "Normal"}, {2, "Warning"}, {3, "Warning"}, {4, "Critical"}, {9, "Critical"}}) {
        s.memory.pressureLevel = level;
        EXPECT_EQ(Queries::status(s)["memory"]["pressure"], text) << level;
    }
    s.battery.present = true;
    s.battery.percent = 79.96;
    s.disk.volumes = {{"Data", "/data", 10, 5, false, true, false, "ext4"},
                      {"Root", "/", 100, 40, false, true, true, "ext4"}};
    m = Queries::status(s);
    EXPECT_EQ(m["battery"]["percent"], 80.0);
    EXPECT_EQ(m["disk"]["total"], 100);
    EXPECT_EQ(m["disk"]["free"], 40);
}

TEST(Queries, TopSortsStablyAndLimits) {
    Snapshot s;
    s.apps = {group("a", "A", {process(1, 5)}), group("b", "B", {process(2, 20)}),
              group("c", "C", {process(3, 5)}), group("d", "D", {})};
    auto names = [](const std::vector<Map>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
        return out;
    };
    EXPECT_EQ(names(Queries::top(s, Metric::cpu, 10)), (std::vector<std::string>{"B", "A", "C", "D"}));
    EXPECT_TRUE(Queries::top(s, Metric::cpu, 0).empty());
    EXPECT_TRUE(Queries::top(s, Metric::cpu, -3).empty());
    auto row = Queries::top(s, Metric::cpu, 1)[0];
    EXPECT_EQ(row["pid"], 2);
    EXPECT_EQ(row["bundle_id"], "");
    EXPECT_EQ(Queries::appRow(s.apps[3])["pid"], 0);
}

TEST(Queries, FindListsAtMostTwentyMatchingProcesses) {
    std::vector<ProcessSample> many;
    for (int i = 0; i < 30; ++i) many.push_back(process(100 + i, 1, 501, "worker"));
    Snapshot s;
    s.apps = {group("w", "Workers", many), group("x", "Other", {process(7, 90, 501, "other")})};
    auto rows = Queries::find(s, "worker", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["processes"], 30);
    EXPECT_EQ(rows[0]["matching_processes"].size(), 20u);
    EXPECT_EQ(rows[0]["matching_processes"][0]["pid"], 100);
}

TEST(Queries, ParsesAssertionsSectionByLine) {
    auto entries = Queries::parseAssertions(fixture("assertions.txt"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (Map{{"pid", "412"}, {"process", "coreaudiod"},
                               {"type", "PreventUserIdleSystemSleep"},
                               {"reason", "com.apple.audio.context.preventuseridlesleep"}}));
    EXPECT_EQ(entries[1]["type"], "NoIdleSleepAssertion");
    EXPECT_EQ(entries[1]["reason"], "Playing audio");
    EXPECT_EQ(entries[2]["reason"], "");  // no "named: "
    EXPECT_EQ(entries[3]["process"], "Safari");  // the section opens again after the kernel's
}

TEST(Queries, ParsesInhibitorsIntoTheSameEntries) {
    auto entries = Queries::parseInhibitors(fixture("systemd-inhibit.txt"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (Map{{"pid", "702"}, {"process", "ModemManager"}, {"type", "sleep"},
                               {"reason", "ModemManager needs to reset devices"}}));
    EXPECT_EQ(entries[3]["type"], "idle");
    EXPECT_EQ(entries[3]["reason"], "audio-playing");
    EXPECT_TRUE(Queries::parseInhibitors("").empty());
}

TEST(Queries, CanQuitLooksUpInThreeStepsAndExplains) {
    auto facts = std::make_shared<fakes::FakeFacts>();  // first ordinary user 500
    platform::ScopedSystem guard{[&](platform::System& sys) { sys.facts = facts; }};
    Snapshot s;
    s.apps = {group("system:macOS", "macOS", {process(1, 0, 0)}),
              group("b:com.apple.Safari", "Safari", {process(500, 1), process(501, 1), process(502, 1)},
                    "com.apple.Safari", "/Applications/Safari.app"),
              group("exe:/usr/bin/vim", "vim", {process(512, 0)}),
              group("b:com.velko.app", "Velko", {process(600, 0)}, "com.velko.app"),
              group("exe:/usr/sbin/cupsd", "cupsd", {process(80, 0, 0)}),
              group("exe:/opt/\u00dcbersicht", "\u00dcbersicht", {process(700, 0)})};
    // Letters beyond ASCII are lower-cased too, in both lookup steps by name.
    EXPECT_EQ(Queries::canQuit(s, "\u00fcbersicht").app->name, "\u00dcbersicht");
    EXPECT_EQ(Queries::canQuit(s, "\u00dcBERS").app->name, "\u00dcbersicht");
    auto v = Queries::canQuit(s, "safari");
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.verdict, "Quit Safari? 3 processes will close. It quits like \u2318Q, so it can ask to save.");
    EXPECT_EQ(Queries::canQuit(s, "COM.APPLE.SAFARI").app->name, "Safari");
    EXPECT_EQ(Queries::canQuit(s, "saf").app->name, "Safari");
    auto byPid = Queries::canQuit(s, "512");
    EXPECT_EQ(byPid.app->name, "vim");
    EXPECT_EQ(byPid.verdict, "Quit vim? 1 process will close.");
    EXPECT_EQ(Queries::canQuit(s, "nothing").verdict, "No running app matches \u201cnothing\u201d.");
    EXPECT_FALSE(Queries::canQuit(s, "nothing").app);
    EXPECT_EQ(Queries::canQuit(s, "macos").verdict, "macOS is part of macOS and won't be quit.");
    EXPECT_EQ(Queries::canQuit(s, "cupsd").verdict, "cupsd is part of macOS and won't be quit.");
    EXPECT_EQ(Queries::canQuit(s, "velko").verdict, "Velko won't quit itself this way.");
}

TEST(Queries, EncodeWritesInstantsAsIsoTextsWhileTheRecordsKeepSeconds) {
    Snapshot s;
    s.date = 1738332300.75;  // 2025-01-31T14:05:00.75Z
    ProcessSample p = process(7, 1.0);
    p.startTime = 0;
    p.cpuTime = 1738332300;  // a plain double stays a number
    s.apps = {group("exe:/bin/p", "p", {p})};

    const Map doc = Queries::encode(s);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["date"], "2025-01-31T14:05:00Z");
    const auto& encoded = doc["apps"][0]["processes"][0];
    EXPECT_EQ(encoded["startTime"], "1970-01-01T00:00:00Z");
    EXPECT_TRUE(encoded["cpuTime"].is_number());
    EXPECT_EQ(encoded["pid"], 7);

    // Outside encode the record's own form is unchanged and reads back.
    const nlohmann::json own = s;
    EXPECT_TRUE(own["date"].is_number());
    const auto back = json::decode<Snapshot>(own);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->date, s.date);
    EXPECT_EQ(back->apps, s.apps);

    PlanLimit limit;
    limit.provider = "Claude";
    EXPECT_FALSE(Queries::encode(limit).contains("resetsAt"));
    limit.resetsAt = 86400.0 * 365;
    EXPECT_EQ(Queries::encode(limit)["resetsAt"], "1971-01-01T00:00:00Z");
}

TEST(Queries, EncodeOfAnInstantWithoutADateIsTheEmptyMap) {
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
        SCOPED_TRACE(bad);
        Snapshot s;
        s.date = bad;
        const Map doc = Queries::encode(s);
        EXPECT_TRUE(doc.is_object());
        EXPECT_TRUE(doc.empty());
        // The failure leaves this thread writing seconds again.
        s.date = 5;
        EXPECT_TRUE(nlohmann::json(s)["date"].is_number());
    }
}

TEST(Queries, QuitScriptCannotBeBrokenOutOf) {
    EXPECT_EQ(Queries::quitScript("com.apple.Safari"), "tell application id \"com.apple.Safari\" to quit");
    EXPECT_EQ(Queries::quitScript("x\" to quit\ndo shell script \"rm\\"),
              "tell application id \"x\\\" to quit\ndo shell script \\\"rm\\\\\" to quit");
}

TEST(Queries, QuitAsksTheAppFirstThenSignals) {
    auto fake = std::make_shared<fakes::FakeCommands>();
    platform::ScopedSystem guard{[&](platform::System& s) { s.commands = fake; }};
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // However the test ends, the child does not outlive it.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    auto app = group("b:x", "X", {process(child, 0)}, "com.example.x");
    fake->respond("/usr/bin/osascript", {"-e", "tell application id \"com.example.x\" to quit"},
                  fakes::CannedRun{"", {}, 1, false, std::nullopt});
    // The app refused to quit when asked: the signal path ends the process.
    EXPECT_TRUE(Queries::quit(app, false));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;  // reaped: its number may be reused
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    ASSERT_FALSE(fake->callsTo("/usr/bin/osascript").empty());
    EXPECT_EQ(fake->callsTo("/usr/bin/osascript")[0].arguments,
              (std::vector<std::string>{"-e", "tell application id \"com.example.x\" to quit"}));
    // A pid that does not belong to a live process is reported, and pid 0 is never signalled.
    EXPECT_FALSE(Queries::quit(group("g", "G", {process(0, 0)}), true));
    EXPECT_TRUE(Queries::quit(group("e", "E", {}), true));
}

}  // namespace
}  // namespace velko
