/*
 * Checks the queries that turn a system snapshot or a tool's text into JSON rows, verdicts and
 * quit actions. Most tests build a Snapshot by hand with the process and group helpers, pass it to
 * one query and compare the result as a Map. The parser tests feed saved tool output from the
 * fixtures folder. Where a query reaches the platform, a ScopedSystem guard puts fakes in place of
 * the session, commands or facts, and it has to stay alive while the query runs. The fakes then
 * also serve as records of what was asked, run or signalled.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "fakes/FakeCommands.hpp"
#include "fakes/FakeFacts.hpp"
#include "fakes/FakeSession.hpp"
#include "platform/System.hpp"
#include "velko/Agents.hpp"
#include "velko/Queries.hpp"

namespace velko {
namespace {

using Queries::Map;

// A file that can't be opened gives an empty string, not an error, so a missing fixture shows up
// as a wrong entry count in the test that uses it.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELKO_FIXTURES) + "/pmset/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The default uid 501 lies just above the fake facts' first ordinary user, 500, so a process
// counts as the user's own unless a test passes another uid, such as 0. Memory is the same for
// each process, so it can't decide an order.
ProcessSample process(int32_t pid, double cpu, uint32_t uid = 501, std::string name = "p") {
    ProcessSample p;
    p.pid = pid;
    p.uid = uid;
    p.name = std::move(name);
    p.cpu = cpu;
    p.memory = 1000;
    return p;
}

// Without a bundle the group stands for a plain executable: its row shows an empty bundle_id, and
// quitting has no app to ask.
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

// 1.25 is exact in binary, so it is a true tie: rounding half to even would give 1.2. The negative
// case tells rounding away from zero from rounding upwards, which would give -1.2.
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
    // The fraction of a fan speed is cut off, not rounded: 2400.9 is expected as 2400.
    s.sensors.fans.push_back({0, "Left", 2400.9, 1200, 5800, 2000, true});
    Map m = Queries::status(s);
    EXPECT_FALSE(m.contains("battery"));
    EXPECT_EQ(m["cpu"]["percent"], 12.3);
    EXPECT_EQ(m["cpu"]["cores"], 8);
    // With no volumes read, the disk figures are still present as zeros, while a missing battery
    // leaves its key out altogether.
    EXPECT_EQ(m["disk"]["free"], 0);
    EXPECT_EQ(m["disk"]["total"], 0);
    EXPECT_EQ(m["fans"][0]["rpm"], 2400);
    EXPECT_EQ(m["fans"][0]["max"], 5800);
    EXPECT_EQ(m["fans"][0]["manual"], true);
    EXPECT_TRUE(m["problems"].is_array());
    // Watts go through the same one-decimal rounding: 4.04 becomes 4.0 and 1.26 becomes 1.3.
    s.power = {.cpuW = 4.04, .gpuW = 0.5, .aneW = 0, .dramW = 1.26, .valid = true};
    EXPECT_EQ(Map(Queries::status(s))["power"],
              (Map{{"cpu_w", 4.0}, {"gpu_w", 0.5}, {"ane_w", 0.0}, {"dram_w", 1.3}}));

    // A damaged speed key must still give a whole number, never an undefined conversion.
    s.sensors.fans = {{0, "A", std::nan(""), 0, HUGE_VAL, 0, false},
                      {1, "B", -1e300, 0, 1e300, 0, false}};
    // NaN becomes 0, and values beyond the range of int64_t stop at its nearest end. In C++ a
    // plain cast of any of these doubles to an integer is undefined.
    m = Queries::status(s);
    EXPECT_EQ(m["fans"][0]["rpm"], 0);
    EXPECT_EQ(m["fans"][0]["max"], std::numeric_limits<int64_t>::max());
    EXPECT_EQ(m["fans"][1]["rpm"], std::numeric_limits<int64_t>::min());
    EXPECT_EQ(m["fans"][1]["max"], std::numeric_limits<int64_t>::max());
    s.sensors.fans.clear();

    // The levels between the named steps are covered too: 3 still reads as a warning, and a level
    // above 4 stays critical instead of falling through to normal.
    for (auto [level, text] : std::vector<std::pair<int, const char*>>{{0, "Normal"},
                                                                       {1, "Normal"},
                                                                       {2, "Warning"},
                                                                       {3, "Warning"},
                                                                       {4, "Critical"},
                                                                       {9, "Critical"}}) {
        s.memory.pressureLevel = level;
        EXPECT_EQ(Map(Queries::status(s))["memory"]["pressure"], text) << level;
    }
    s.battery.present = true;
    s.battery.percent = 79.96;
    // The root volume comes second on purpose. Taking the first volume would give 10 and 5, and
    // adding them up would give 110 and 45; the expected 100 and 40 can come from the root volume
    // alone.
    s.disk.volumes = {{"Data", "/data", 10, 5, false, true, false, "ext4"},
                      {"Root", "/", 100, 40, false, true, true, "ext4"}};
    m = Queries::status(s);
    EXPECT_EQ(m["battery"]["percent"], 80.0);
    EXPECT_EQ(m["disk"]["total"], 100);
    EXPECT_EQ(m["disk"]["free"], 40);
}

TEST(Queries, TopSortsStablyAndLimits) {
    Snapshot s;
    // A and C tie at 5, so their order in the result shows whether the sort is stable. D has no
    // processes, counts as 0 and comes last, but is still listed.
    s.apps = {group("a", "A", {process(1, 5)}), group("b", "B", {process(2, 20)}),
              group("c", "C", {process(3, 5)}), group("d", "D", {})};
    auto names = [](const std::vector<Queries::AppRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    };
    EXPECT_EQ(names(Queries::top(s, Metric::cpu, 10)),
              (std::vector<std::string>{"B", "A", "C", "D"}));
    // A limit of zero or below gives an empty list; a negative one must not turn into a huge
    // unsigned count.
    EXPECT_TRUE(Queries::top(s, Metric::cpu, 0).empty());
    EXPECT_TRUE(Queries::top(s, Metric::cpu, -3).empty());
    const Map row = Queries::top(s, Metric::cpu, 1)[0];
    EXPECT_EQ(row["pid"], 2);
    EXPECT_EQ(row["bundle_id"], "");
    // An app without processes has no pid to show, and its row says 0 instead of failing on the
    // empty list.
    EXPECT_EQ(Map(Queries::appRow(s.apps[3]))["pid"], 0);
}

TEST(Queries, FindListsAtMostTwentyMatchingProcesses) {
    std::vector<ProcessSample> many;
    for (int i = 0; i < 30; ++i) many.push_back(process(100 + i, 1, 501, "worker"));
    Snapshot s;
    s.apps = {group("w", "Workers", many), group("x", "Other", {process(7, 90, 501, "other")})};
    // The row's count covers the 30 processes of the app, while the list of matches stops at 20
    // and starts with the first one, pid 100. The other app is busier but matches nothing, so it
    // gets no row.
    const Map rows = Queries::find(s, "worker", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["processes"], 30);
    EXPECT_EQ(rows[0]["matching_processes"].size(), 20u);
    EXPECT_EQ(rows[0]["matching_processes"][0]["pid"], 100);
}

TEST(Queries, ParsesAssertionsSectionByLine) {
    // The values are kept as text, the pid included: it is compared with "412", not with a number.
    const Map entries = Queries::parseAssertions(fixture("assertions.txt"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (Map{{"pid", "412"},
                               {"process", "coreaudiod"},
                               {"type", "PreventUserIdleSystemSleep"},
                               {"reason", "com.apple.audio.context.preventuseridlesleep"}}));
    EXPECT_EQ(entries[1]["type"], "NoIdleSleepAssertion");
    EXPECT_EQ(entries[1]["reason"], "Playing audio");
    EXPECT_EQ(entries[2]["reason"], "");         // no "named: "
    EXPECT_EQ(entries[3]["process"], "Safari");  // the section opens again after the kernel's
}

// Like fixture, this gives an empty string for a missing file. It also supplies the error text of
// the case without a system bus below.
std::string inhibitors(const std::string& name) {
    std::ifstream in(std::string(VELKO_FIXTURES) + "/linux/inhibitors/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Queries, ParsesBothInhibitorListFormatsIntoTheSameEntries) {
    // The same four locks as the table of current releases and the blocks of older ones.
    for (const char* file : {"desktop-table.txt", "desktop-blocks.txt"}) {
        SCOPED_TRACE(file);
        const Map entries = Queries::parseInhibitors(inhibitors(file));
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0], (Map{{"pid", "702"},
                                   {"process", "ModemManager"},
                                   {"type", "sleep"},
                                   {"reason", "ModemManager needs to reset devices"},
                                   {"mode", "delay"}}));
        EXPECT_EQ(entries[1]["type"], "shutdown");
        EXPECT_EQ(entries[2]["pid"], "1950");
        EXPECT_EQ(entries[2]["process"], "gnome-shell");
        EXPECT_EQ(entries[3], (Map{{"pid", "2210"},
                                   {"process", "firefox-esr"},
                                   {"type", "idle"},
                                   {"reason", "audio-playing"},
                                   {"mode", "block"}}));
    }
    // Empty output and a list that counts zero locks both parse to no entries. Telling a failed
    // tool from an empty list is left to awakeReport, which sees the exit status.
    EXPECT_TRUE(Queries::parseInhibitors("").empty());
    EXPECT_TRUE(Queries::parseInhibitors("0 inhibitors listed.\n").empty());
}

TEST(Queries, OnlyBlockingSleepOrIdleLocksKeepTheMachineAwake) {
    const auto entries = Queries::parseInhibitors(inhibitors("laptop-blocking-table.txt"));
    ASSERT_EQ(entries.size(), 5u);
    std::vector<std::string> awake;
    for (const auto& e : entries)
        if (Queries::keepsAwake(e)) awake.push_back(e.process);
    // Delay locks (NetworkManager, UPower), key-handling and shutdown locks do not hold
    // the machine; a blocking lock that lists sleep among others does.
    EXPECT_EQ(awake, (std::vector<std::string>{"restic"}));
}

// The guard is declared after the fakes because members are built in order and its lambda reads
// both pointers. Within this class the bare name AwakeTool means the fixture, so the platform's
// type has to be written with its namespace.
class AwakeTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The guard shares this session object, so a tool set here, after the guard was built, is
        // still seen by the queries. The program and arguments must equal those given to respond,
        // or the canned answer isn't found.
        session->tool = platform::AwakeTool{
            platform::AwakeTool::Format::inhibitors, "systemd-inhibit", {"--list", "--no-pager"}};
    }
    std::shared_ptr<fakes::FakeSession> session = std::make_shared<fakes::FakeSession>();
    std::shared_ptr<fakes::FakeCommands> commands = std::make_shared<fakes::FakeCommands>();
    platform::ScopedSystem guard{[this](platform::System& s) {
        s.session = session;
        s.commands = commands;
    }};
};

TEST_F(AwakeTool, ListsTheLocksThatKeepTheMachineAwake) {
    commands->respond("systemd-inhibit", {"--list", "--no-pager"},
                      fakes::cannedFile(VELKO_FIXTURES "/linux/inhibitors/desktop-blocks.txt"));
    const auto report = Queries::awakeReport();
    EXPECT_TRUE(report.available);
    // The file holds four locks; the blocking idle lock of firefox-esr is the one that passes the
    // keepsAwake filter.
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(Map(report.entries[0])["process"], "firefox-esr");
    EXPECT_EQ(Queries::awake(), report.entries);
}

TEST_F(AwakeTool, AToolThatCannotAnswerIsReportedNotReadAsNothing) {
    // The reason takes the tool's own error text when there is some, as without a bus, and falls
    // back to the exit status when the tool fails silently.
    struct Case {
        const char* scenario;
        std::optional<fakes::CannedRun> run;  // none: not installed
        const char* words;
    } cases[] = {
        {"no system bus", fakes::CannedRun{"", inhibitors("no-bus.txt"), 1, false, std::nullopt},
         "Failed to connect to bus: No such file or directory"},
        {"hung", fakes::CannedRun{"", "", 0, true, std::nullopt}, "did not answer within 5 s"},
        {"silent failure", fakes::CannedRun{"", "", 3, false, std::nullopt},
         "exited with status 3"},
        {"not installed", std::nullopt, "systemd-inhibit is not installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Each case gets its own commands, so an answer registered for one can't serve the next.
        // The inner guard overrides the fixture's until the end of the loop body.
        auto fresh = std::make_shared<fakes::FakeCommands>();
        if (c.run) fresh->respond("systemd-inhibit", {"--list", "--no-pager"}, *c.run);
        platform::ScopedSystem inner{[&](platform::System& s) { s.commands = fresh; }};
        const auto report = Queries::awakeReport();
        EXPECT_FALSE(report.available);
        EXPECT_TRUE(report.entries.empty());
        EXPECT_NE(report.reason.find(c.words), std::string::npos) << report.reason;
    }
}

TEST_F(AwakeTool, APlatformWithoutSuchAToolHasNothingToReport) {
    session->tool.reset();
    const auto report = Queries::awakeReport();
    // Having no tool counts as available with nothing to list, unlike a tool that fails, and no
    // command is run to find that out.
    EXPECT_TRUE(report.available);
    EXPECT_TRUE(report.entries.empty());
    EXPECT_TRUE(commands->callsTo("systemd-inhibit").empty());
}

TEST(Queries, CanQuitLooksUpInThreeStepsAndExplains) {
    auto facts = std::make_shared<fakes::FakeFacts>();      // first ordinary user 500
    auto session = std::make_shared<fakes::FakeSession>();  // asks apps to quit, as macOS does
    platform::ScopedSystem guard{[&](platform::System& sys) {
        sys.facts = facts;
        sys.session = session;
    }};
    Snapshot s;
    s.apps = {
        group("system:macOS", "macOS", {process(1, 0, 0)}),
        group("b:com.apple.Safari", "Safari", {process(500, 1), process(501, 1), process(502, 1)},
              "com.apple.Safari", "/Applications/Safari.app"),
        group("exe:/opt/tools/build512", "build512", {process(900, 0)}),
        group("exe:/usr/bin/vim", "vim", {process(512, 0)}),
        group("b:com.velko.app", "Velko", {process(600, 0)}, "com.velko.app"),
        group("exe:/usr/sbin/cupsd", "cupsd", {process(80, 0, 0)}),
        group("exe:/opt/\u00dcbersicht", "\u00dcbersicht", {process(700, 0)})};
    // Letters beyond ASCII are lower-cased too, in both lookup steps by name.
    EXPECT_EQ(Queries::canQuit(s, "\u00fcbersicht").app->name, "\u00dcbersicht");
    // This is part of the name in the other case, so it needs the last step, the search within
    // names; the line above matches the whole name.
    EXPECT_EQ(Queries::canQuit(s, "\u00dcBERS").app->name, "\u00dcbersicht");
    auto v = Queries::canQuit(s, "safari");
    EXPECT_TRUE(v.ok);
    // The closing sentence about saving belongs to apps with a bundle, which can be asked to quit;
    // the verdict for vim below goes without it. The noun also follows the count.
    EXPECT_EQ(v.verdict,
              "Quit Safari? 3 processes will close. It quits like \u2318Q, so it can ask to save.");
    EXPECT_EQ(Queries::canQuit(s, "COM.APPLE.SAFARI").app->name, "Safari");
    EXPECT_EQ(Queries::canQuit(s, "saf").app->name, "Safari");
    // A live pid is that process's app, even when another app's name holds the digits.
    auto byPid = Queries::canQuit(s, "512");
    ASSERT_TRUE(byPid.app);
    EXPECT_EQ(byPid.app->name, "vim");
    EXPECT_EQ(byPid.verdict, "Quit vim? 1 process will close.");
    EXPECT_EQ(Queries::canQuit(s, " 512 ").app->name, "vim");
    // A number that names no live process is still looked up as a name.
    EXPECT_EQ(Queries::canQuit(s, "12").app->name, "build512");
    // Blank names, 0 and negative numbers name nothing, though every name contains "".
    for (const std::string nothing :
         {"", " ", "\t\n", "0", "-1", "-512", "+0", "99999999999999999999"}) {
        // The last number is too large for a pid and must not wrap round to one. The message
        // quotes the input untrimmed, and rfind from position 0 compares the start of the verdict
        // only.
        SCOPED_TRACE("\"" + nothing + "\"");
        const auto v = Queries::canQuit(s, nothing);
        EXPECT_FALSE(v.ok);
        EXPECT_FALSE(v.app);
        EXPECT_EQ(v.verdict.rfind("No running app matches \u201c" + nothing + "\u201d", 0), 0u)
            << v.verdict;
    }
    EXPECT_EQ(Queries::canQuit(s, "nothing").verdict,
              "No running app matches \u201cnothing\u201d.");
    EXPECT_FALSE(Queries::canQuit(s, "nothing").app);
    EXPECT_EQ(Queries::canQuit(s, "macos").verdict, "macOS is part of macOS and won't be quit.");
    // cupsd runs as uid 0, below the first ordinary user 500. vim also lives under /usr but runs
    // as 501, and it may be quit.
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
    // cpuTime holds a number as large as a present-day instant, so this shows that the field's
    // type decides what becomes a date, not the size of its value.
    EXPECT_TRUE(encoded["cpuTime"].is_number());
    EXPECT_EQ(encoded["pid"], 7);

    // Outside encode the record's own form is unchanged and reads back.
    const nlohmann::json own = s;
    EXPECT_TRUE(own["date"].is_number());
    // The round trip keeps the .75 that the ISO text drops, so the seconds form is the one to use
    // where a record is read back.
    const auto back = json::decode<Snapshot>(own);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->date, s.date);
    EXPECT_EQ(back->apps, s.apps);

    PlanLimit limit;
    limit.provider = "Claude";
    // An unset optional instant leaves its key out. Once set, 365 days after the epoch is the
    // first day of 1971, since 1970 was no leap year.
    EXPECT_FALSE(Queries::encode(limit).contains("resetsAt"));
    limit.resetsAt = 86400.0 * 365;
    EXPECT_EQ(Queries::encode(limit)["resetsAt"], "1971-01-01T00:00:00Z");
}

TEST(Queries, EncodeOfAnInstantWithoutADateIsTheEmptyMap) {
    // 1e300 is finite but far beyond any calendar date, so a check for NaN and infinity alone
    // would let it through. One bad instant empties the whole document instead of leaving a
    // partial one.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300}) {
        SCOPED_TRACE(bad);
        Snapshot s;
        s.date = bad;
        const Map doc = Queries::encode(s);
        EXPECT_TRUE(doc.is_object());
        EXPECT_TRUE(doc.empty());
        // The failure leaves this thread writing seconds again.
        s.date = 5;
        // 5 is a valid instant, so if encode's text form were still switched on, the date would
        // come out as a string here.
        EXPECT_TRUE(nlohmann::json(s)["date"].is_number());
    }
}

TEST(Queries, QuitScriptCannotBeBrokenOutOf) {
    EXPECT_EQ(Queries::quitScript("com.apple.Safari"),
              "tell application id \"com.apple.Safari\" to quit");
    // Quotes and backslashes each get a backslash in front, and the line break passes unchanged
    // inside the string. The input ends in a backslash because, left single, it would escape the
    // closing quote and keep the string open.
    EXPECT_EQ(Queries::quitScript("x\" to quit\ndo shell script \"rm\\"),
              "tell application id \"x\\\" to quit\ndo shell script \\\"rm\\\\\" to quit");
}

TEST(Queries, QuitAsksTheAppFirstThenSignalsEachProcess) {
    auto session = std::make_shared<fakes::FakeSession>();
    platform::ScopedSystem guard{[&](platform::System& s) { s.session = session; }};
    // Signals reach just these pids in the fake; one sent to another pid, such as 4242 below, is
    // recorded but fails.
    session->livePids = {700, 701};
    const auto app = group("b:x", "X", {process(700, 0), process(701, 0)}, "com.example.x");

    // The app quits when asked: nothing is signalled.
    session->quitAnswers["com.example.x"] = true;
    EXPECT_TRUE(Queries::quit(app, false));
    EXPECT_EQ(session->askedToQuit, (std::vector<std::string>{"com.example.x"}));
    EXPECT_TRUE(session->signalled.empty());

    // It does not quit when asked (or the platform cannot ask): the end signal follows.
    session->quitAnswers["com.example.x"] = false;
    EXPECT_TRUE(Queries::quit(app, false));
    // The flag in each pair tells a forced kill (true) from the ordinary end signal (false).
    EXPECT_EQ(session->signalled,
              (std::vector<std::pair<int32_t, bool>>{{700, false}, {701, false}}));

    // Forced: no asking, the kill signal at once.
    session->askedToQuit.clear();
    session->signalled.clear();
    EXPECT_TRUE(Queries::quit(app, true));
    EXPECT_TRUE(session->askedToQuit.empty());
    EXPECT_EQ(session->signalled,
              (std::vector<std::pair<int32_t, bool>>{{700, true}, {701, true}}));

    // A process the signal cannot reach is reported; pid 0 is never signalled.
    session->signalled.clear();
    // The live process comes first and the unreachable one second: one failure makes the whole
    // result false although 700 was signalled.
    EXPECT_FALSE(Queries::quit(group("g", "G", {process(700, 0), process(4242, 0)}), true));
    // To kill(), pid 0 means the caller's whole process group, so it has to be refused before any
    // signal is sent. The list checked next spans both calls and holds no entry for it.
    EXPECT_FALSE(Queries::quit(group("z", "Z", {process(0, 0)}), true));
    EXPECT_EQ(session->signalled,
              (std::vector<std::pair<int32_t, bool>>{{700, true}, {4242, true}}));
    // An app with no processes left counts as quit: there is nothing that could fail.
    EXPECT_TRUE(Queries::quit(group("e", "E", {}), true));
}

}  // namespace
}  // namespace velko
