/*
 * Checks the made-up application list that stands in for real ones, and the switch that turns it
 * on. The figures are a pure function of a tick number and of the process's place in the list, so
 * the tests recompute the wave by hand and compare. The fixture swaps in a fake clock and fake
 * system facts first, because start times are counted back from the clock. Two tests at the end
 * cover the command-line switch, whose answer is held for the whole program once it has been asked
 * for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeFacts.hpp"
#include "platform/System.hpp"
#include "velko/DemoData.hpp"

namespace velko {
namespace {

// Binary megabytes: the renderer's base of 2300 is 2300 × 1048576 = 2411724800 bytes before the
// wave is applied.
constexpr double kMB = 1048576.0;

ProcessSample rootProcess(int32_t pid, const std::string& name) {
    ProcessSample p;
    p.pid = pid;
    p.name = name;
    p.path = "/usr/libexec/" + name;
    p.threads = 3;
    p.responsiblePid = pid;
    return p;
}

// Two processes, so that a second group with the same id but one process fewer can be told apart
// from this one.
AppGroup macOSGroup() {
    return {"system:macOS",
            "macOS",
            std::nullopt,
            std::nullopt,
            {rootProcess(88, "WindowServer"), rootProcess(1, "launchd")}};
}

AppGroup realApp() {
    ProcessSample p = rootProcess(900, "Terminal");
    p.uid = 501;
    return {"/Applications/Terminal.app",
            "Terminal",
            "com.apple.Terminal",
            "/Applications/Terminal.app",
            {p}};
}

// Returns a copy, because callers pass the temporary result of apps() and a reference into it
// would dangle. An unknown pid throws, so the test fails with that pid instead of comparing an
// empty sample.
ProcessSample process(const std::vector<AppGroup>& groups, int32_t pid) {
    for (const auto& g : groups)
        for (const auto& p : g.processes)
            if (p.pid == pid) return p;
    throw std::runtime_error("no demo process " + std::to_string(pid));
}

class DemoDataTest : public ::testing::Test {
protected:
    // Must stay declared before scoped: members are built in declaration order, and the set-up
    // lambda reads clock.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.clock = clock;
        s.facts = std::make_shared<fakes::FakeFacts>();  // the group names of a Mac
    }};
};

// The wave is base × (1 + 0.12 × sin(0.7 × tick + 1.9 × i)). For the first process at tick 0,
// sin(1.9) is about 0.946, so 52 becomes about 57.9.
TEST_F(DemoDataTest, WaveAtTickZero) {
    auto groups = DemoData::apps(0, {});
    const auto renderer = process(groups, 41001);
    EXPECT_EQ(renderer.name, "Google Chrome Helper (Renderer)");
    EXPECT_NEAR(renderer.cpu, 52 * (1 + 0.12 * std::sin(1.9)), 1e-9);
    EXPECT_NEAR(renderer.cpu, 57.9, 0.05);
    EXPECT_DOUBLE_EQ(renderer.powerW, renderer.cpu / 40);
    EXPECT_EQ(renderer.memory, static_cast<uint64_t>(2300 * (1 + 0.12 * std::sin(1.9)) * kMB));

    // Process i has its own phase: Notes is number 15.
    const auto notes = process(groups, 41015);
    EXPECT_NEAR(notes.cpu, 0.3 * (1 + 0.12 * std::sin(1.9 * 15)), 1e-12);
    // A later tick moves the phase by 0.7 per tick.
    const auto later = process(DemoData::apps(3, {}), 41001);
    // Three ticks add 2.1 to the phase of 1.9; sin(4.0) is about -0.757, so the load falls to
    // about 47.3.
    EXPECT_NEAR(later.cpu, 52 * (1 + 0.12 * std::sin(2.1 + 1.9)), 1e-9);
}

TEST_F(DemoDataTest, WebViewMemoryClimbsAndRestarts) {
    struct Case {
        int64_t tick;
        double baseMB;
    };
    // The base climbs by tick / 900 and starts again every 600 ticks. Tick 599 gives about 1998.7
    // MB, tick 600 is back at 1200, and tick 1350 is 150 ticks into its round, which gives 1400.
    const Case cases[] = {
        {0, 1200},
        {599, 1200 * (1 + 599.0 / 900)},
        {600, 1200},
        {1350, 1200 * (1 + 150.0 / 900)},
    };
    for (const auto& c : cases) {
        // Process 41005 is number 5, hence the phase 1.9 × 5. The wave multiplies the climbing
        // base and is not reset with it.
        const double f = 1 + 0.12 * std::sin(0.7 * static_cast<double>(c.tick) + 1.9 * 5);
        const auto webView = process(DemoData::apps(c.tick, {}), 41005);
        EXPECT_EQ(webView.name, "Microsoft Teams WebView");
        EXPECT_EQ(webView.memory, static_cast<uint64_t>(f * c.baseMB * kMB)) << "tick " << c.tick;
    }
}

TEST_F(DemoDataTest, GroupsAndFixedFields) {
    clock->set(1'700'000'000.0);
    auto groups = DemoData::apps(7, {});
    std::vector<std::string> ids;
    std::vector<size_t> sizes;
    for (const auto& g : groups) {
        ids.push_back(g.id);
        sizes.push_back(g.processes.size());
        EXPECT_EQ(g.bundleID, g.id);
        ASSERT_TRUE(g.bundlePath.has_value());
        EXPECT_EQ(g.processes.front().path, *g.bundlePath);
        EXPECT_FALSE(g.isSystem(500));
    }
    EXPECT_EQ(
        ids, (std::vector<std::string>{"com.google.Chrome", "com.microsoft.teams2",
                                       "com.spotify.client", "com.apple.Safari", "com.apple.Photos",
                                       "com.apple.Music", "com.apple.mail", "com.apple.Notes"}));
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 2, 2, 2, 2, 1, 1, 1}));
    EXPECT_EQ(groups[4].bundlePath, "/System/Applications/Photos.app");

    // Pids run on across group borders: the sizes 4, 2, 2, 2, 2, 1, 1, 1 add up to 15, so they
    // span 41001 to 41015. Inserting a process shifts the pid and phase of those after it.
    int32_t pid = 41001;
    for (const auto& g : groups)
        for (const auto& p : g.processes) {
            EXPECT_EQ(p.pid, pid++);
            EXPECT_EQ(p.ppid, 1);
            EXPECT_EQ(p.uid, 501u);
            EXPECT_EQ(p.user, "demo");
            EXPECT_EQ(p.responsiblePid, p.pid);
            EXPECT_DOUBLE_EQ(p.startTime, 1'700'000'000.0 - 7200);
            EXPECT_DOUBLE_EQ(p.cpuTime, 600);
            EXPECT_DOUBLE_EQ(p.idleWakeups, 2);
            EXPECT_GE(p.cpu, 0.1);
        }
    const auto chrome = process(groups, 41003);
    EXPECT_DOUBLE_EQ(chrome.netInBps, 204800);
    EXPECT_DOUBLE_EQ(chrome.netOutBps, 24000);
    EXPECT_EQ(chrome.threads, 90);
}

TEST_F(DemoDataTest, KeepsTheRealMacOSGroupOnly) {
    auto eight = DemoData::apps(0, {realApp()});
    EXPECT_EQ(eight.size(), 8u);

    // Same id as the real system group, but without launchd. The result must hold the first match
    // alone, placed after the eight demo groups.
    AppGroup second = macOSGroup();
    second.processes.pop_back();
    auto nine = DemoData::apps(0, {realApp(), macOSGroup(), second});
    ASSERT_EQ(nine.size(), 9u);
    EXPECT_EQ(nine.back(), macOSGroup());
}

TEST_F(DemoDataTest, OverlayReplacesOnlyTheApps) {
    Snapshot snapshot;
    snapshot.apps = {realApp(), macOSGroup()};
    snapshot.processCount = 3;
    snapshot.threadCount = 9;
    snapshot.cpu.total = 12.5;
    // The real application is dropped and the system group kept, as in apps(). The counts and the
    // total load stay as measured, even though they no longer add up from the listed groups.
    DemoData::overlay(snapshot, 42);
    EXPECT_EQ(snapshot.apps, DemoData::apps(42, {macOSGroup()}));
    EXPECT_EQ(snapshot.processCount, 3);
    EXPECT_EQ(snapshot.threadCount, 9);
    EXPECT_DOUBLE_EQ(snapshot.cpu.total, 12.5);
}

TEST(DemoDataSwitchTest, OnlyTheExactArgument) {
    struct Case {
        std::vector<std::string> arguments;
        bool on;
    };
    // The argument must match as a whole, at whichever position it stands; a value, a suffix or a
    // missing dash leaves the switch off.
    const Case cases[] = {
        {{"velko", "status"}, false},
        {{"velko", "--demo-data=1"}, false},
        {{"velko", "--demo-data-extra", "-demo-data", "demo-data"}, false},
        {{"velko", "--demo-data", "top"}, true},
        {{"velko", "top", "--json", "--demo-data"}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += a + " ";
        EXPECT_EQ(DemoData::wanted(c.arguments), c.on) << line;
    }
}

// Depends on process-wide state: a test added to this program that passes the switch before the
// first on() would change the answer here.
TEST(DemoDataSwitchTest, DecidedOnceAtFirstUse) {
    // The test program gives no arguments before the first use, so it stays off even
    // when arguments asking for it arrive afterwards.
    const bool first = DemoData::on();
    EXPECT_FALSE(first);
    const char* argv[] = {"velko", "--demo-data"};
    DemoData::setArguments(2, argv);
    EXPECT_EQ(DemoData::on(), first);
}

}  // namespace
}  // namespace velko
