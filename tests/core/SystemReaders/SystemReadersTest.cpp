/*
 * Tests the CPU, memory, GPU and battery readers, and the small sysctl and registry helpers,
 * against fake system services. The fixture installs a fake clock, kernel, registry and power
 * source; a test fills in their fields, reads, and compares with figures worked out by hand. The
 * CPU and GPU readers remember counters between reads, so those tests keep one reader and change
 * the fakes between calls. Memory and battery results are checked from a single read. Several
 * cases give bad or missing input, which must lead to defaults instead of wrapped or invented
 * numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SystemReaders/IOKitUtil.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeKernel.hpp"
#include "fakes/FakePowerSources.hpp"
#include "fakes/FakeRegistry.hpp"
#include "platform/System.hpp"
#include "velko/Queries.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

using nlohmann::json;
using platform::CPUTicks;

struct Readers : ::testing::Test {
    // Start of the fake wall clock in seconds. Boot moments in the tests are chosen against it:
    // 1'699'990'000 means 10,000 s of uptime.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(1'700'000'000.0);
    std::shared_ptr<fakes::FakeKernel> kernel = std::make_shared<fakes::FakeKernel>();
    std::shared_ptr<fakes::FakeRegistry> registry = std::make_shared<fakes::FakeRegistry>();
    std::shared_ptr<fakes::FakePowerSources> sources = std::make_shared<fakes::FakePowerSources>();
    // Has to stay below the four fakes. Members are initialised in the order they are declared,
    // and the lambda hands out these pointers; placed higher up, it would use them before they
    // exist.
    platform::ScopedSystem guard{[this](platform::System& s) {
        s.clock = clock;
        s.kernel = kernel;
        s.registry = registry;
        s.powerSources = sources;
    }};

    // Describes the machine's performance levels, with level 0 first in the list. An empty name
    // writes no name key at all, so a test can present a level that has a count but no name.
    void levels(const std::vector<std::pair<std::string, int64_t>>& list) {
        kernel->ints["hw.nperflevels"] = static_cast<int64_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string p = "hw.perflevel" + std::to_string(i);
            if (!list[i].first.empty()) kernel->strings[p + ".name"] = list[i].first;
            kernel->ints[p + ".logicalcpu"] = list[i].second;
        }
    }
    // The counters are in the order user, system, idle, nice, so these CPUs are 20 % busy. The
    // tests that call this look at the number of CPUs and not at their load.
    void idleCPUs(size_t n) { kernel->ticks = std::vector<CPUTicks>(n, CPUTicks{10, 10, 80, 0}); }
};

// ---- Sysctl and IOKitUtil ----

TEST_F(Readers, SysctlTextEndsAtItsFirstNulAndEmptyIsMissing) {
    // The explicit length carries the text past the embedded NUL: 8 characters, the NUL and 4 more
    // make 13. Without it the string would already end at the NUL and the test would prove
    // nothing.
    kernel->strings["a"] = std::string("Apple M3\0junk", 13);
    // The NUL comes first here, so the text before it is empty, and that is reported like a key
    // that does not exist.
    kernel->strings["b"] = std::string("\0x", 2);
    EXPECT_EQ(Sysctl::string("a"), "Apple M3");
    EXPECT_EQ(Sysctl::string("b"), std::nullopt);
    EXPECT_EQ(Sysctl::string("missing"), std::nullopt);
    kernel->boot = 1'699'990'000;
    EXPECT_DOUBLE_EQ(Sysctl::bootTime(), 1'699'990'000.0);
}

TEST_F(Readers, IOKitUtilGivesNullForEntriesThatAreNoDictionary) {
    registry->setServices("X", {json{{"a", 1}}, json("text"), json()});
    auto list = IOKitUtil::services("X");
    // An unusable entry keeps its place as null, so positions in the result still match those of
    // the services.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (json{{"a", 1}}));
    EXPECT_TRUE(list[1].is_null());
    EXPECT_TRUE(list[2].is_null());
    EXPECT_FALSE(IOKitUtil::properties(json::array()).has_value());
    EXPECT_TRUE(IOKitUtil::services("Nothing").empty());
}

// ---- CPU ----

TEST_F(Readers, CoreKindsCountsAndOrderFollowThePerformanceLevels) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int64_t>> levels;
        size_t cpus;
        std::vector<std::pair<int64_t, std::string>> order;  // (index, kind) after sorting
        int64_t performance, efficiency, super;
    };
    const std::string P = "performance", E = "efficiency", S = "super";
    // CPU numbers are given out from the last level to the first: with four performance and four
    // efficiency cores, 0 to 3 are efficiency and 4 to 7 performance. The result is sorted super,
    // performance, efficiency, and by index within a kind. CPUs beyond the levels, such as 4 and 5
    // in the last case, are shown as performance but not counted: performanceCores stays 2,
    // because the counts come from the levels.
    const std::vector<Case> cases = {
        {"no levels", {}, 3, {{0, P}, {1, P}, {2, P}}, 0, 0, 0},
        {"four and four",
         {{"Performance", 4}, {"Efficiency", 4}},
         8,
         {{4, P}, {5, P}, {6, P}, {7, P}, {0, E}, {1, E}, {2, E}, {3, E}},
         4,
         4,
         0},
        {"unnamed levels take the default names",
         {{"", 1}, {"", 2}},
         3,
         {{2, P}, {0, E}, {1, E}},
         1,
         2,
         0},
        {"super in any case wins over eff",
         {{"SuperEff", 2}, {"Performance", 1}, {"Efficiency", 1}},
         4,
         {{2, S}, {3, S}, {1, P}, {0, E}},
         1,
         1,
         2},
        {"more CPUs than the levels cover",
         {{"Performance", 2}, {"Efficiency", 2}},
         6,
         {{2, P}, {3, P}, {4, P}, {5, P}, {0, E}, {1, E}},
         2,
         2,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // levels() only adds keys, so names and counts from the previous case would otherwise
        // remain. The unnamed levels would then find old names.
        kernel->ints.clear();
        kernel->strings.clear();
        // For an empty list nothing is set, so the level count is missing rather than 0.
        if (!c.levels.empty()) levels(c.levels);
        idleCPUs(c.cpus);
        CPUReader reader;
        auto s = reader.read();
        std::vector<std::pair<int64_t, std::string>> order;
        for (const auto& core : s.cores) order.emplace_back(core.index, core.kind);
        EXPECT_EQ(order, c.order);
        // The core count follows the number of tick entries, so the last case gives 6 although its
        // levels cover only 4.
        EXPECT_EQ(s.coreCount, static_cast<int64_t>(c.cpus));
        EXPECT_EQ(s.performanceCores, c.performance);
        EXPECT_EQ(s.efficiencyCores, c.efficiency);
        EXPECT_EQ(s.superCores, c.super);
    }
}

TEST_F(Readers, CoreLoadsAndTotalsComeFromTheTicksSinceTheLastRead) {
    // With no earlier read to subtract, the counters themselves are used: 100 user and 50 system
    // out of 1000 give 15 %.
    kernel->ticks = std::vector<CPUTicks>{{100, 50, 850, 0}, {0, 0, 1000, 0}, {10, 10, 10, 10}};
    CPUReader reader;
    auto first = reader.read();
    // The first read measures since boot.
    EXPECT_DOUBLE_EQ(first.cores[0].load, 15.0);
    EXPECT_DOUBLE_EQ(first.cores[1].load, 0.0);

    // CPU 0: 30 user + 10 nice + 20 system of 100; CPU 1: all idle; CPU 2: did not move.
    kernel->ticks = std::vector<CPUTicks>{{130, 70, 890, 10}, {0, 0, 1100, 0}, {10, 10, 10, 10}};
    auto s = reader.read();
    ASSERT_EQ(s.cores.size(), 3u);
    EXPECT_DOUBLE_EQ(s.cores[0].load, 60.0);
    EXPECT_DOUBLE_EQ(s.cores[1].load, 0.0);
    // No tick passed on this CPU, so its share would be 0 divided by 0; it has to read 0.
    EXPECT_DOUBLE_EQ(s.cores[2].load, 0.0);
    // Totals over all ticks: user 40 (nice counts as user), system 20, all 200.
    EXPECT_DOUBLE_EQ(s.user, 20.0);
    EXPECT_DOUBLE_EQ(s.system, 10.0);
    EXPECT_DOUBLE_EQ(s.total, 30.0);
}

TEST_F(Readers, ACounterThatWentBackwardsAddsNoTime) {
    kernel->ticks = std::vector<CPUTicks>{{1000, 500, 4000, 0}};
    CPUReader reader;
    reader.read();
    // Idle went backwards (as iowait can on Linux): only the forward counters count.
    kernel->ticks = std::vector<CPUTicks>{{1050, 550, 3990, 0}};
    auto s = reader.read();
    EXPECT_DOUBLE_EQ(s.cores[0].load, 100.0);
    EXPECT_DOUBLE_EQ(s.total, 100.0);
}

TEST_F(Readers, AFailedTickReadGivesDefaultsAndKeepsTheLastGoodCounters) {
    kernel->strings["machdep.cpu.brand_string"] = "Apple M2 Pro";
    kernel->ticks = std::vector<CPUTicks>{{100, 0, 100, 0}};
    kernel->load = std::array<double, 3>{1.5, 1.0, 0.5};
    kernel->boot = 1'699'990'000;
    CPUReader reader;
    auto good = reader.read();
    EXPECT_EQ(good.brand, "Apple M2 Pro");
    EXPECT_EQ(good.loadAverage, (std::vector<double>{1.5, 1.0, 0.5}));
    EXPECT_DOUBLE_EQ(good.uptime, 10'000.0);

    // Only the ticks fail from here on; load averages and boot moment are still set in the fake
    // kernel.
    kernel->ticks.reset();
    auto failed = reader.read();
    EXPECT_EQ(failed.brand, "Apple M2 Pro");
    EXPECT_TRUE(failed.cores.empty());
    // The load average is 0 although the kernel could still supply it: without ticks the whole
    // sample takes its defaults, apart from the brand.
    EXPECT_EQ(failed.loadAverage, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(failed.coreCount, 0);
    EXPECT_DOUBLE_EQ(failed.uptime, 0.0);

    kernel->ticks = std::vector<CPUTicks>{{150, 0, 150, 0}};
    auto next = reader.read();
    EXPECT_DOUBLE_EQ(next.cores[0].load, 50.0);  // measured from the last good read, not from boot
}

TEST_F(Readers, UptimeFollowsTheClockAndASetWallClockWithinAFewReads) {
    kernel->ticks = std::vector<CPUTicks>{{100, 0, 100, 0}};
    kernel->boot = 1'699'990'000;
    CPUReader reader;
    EXPECT_DOUBLE_EQ(reader.read().uptime, 10'000.0);
    clock->advance(2.0);
    EXPECT_DOUBLE_EQ(reader.read().uptime, 10'002.0);
    // The wall clock was set back an hour: the kernel's boot moment moves with it.
    kernel->boot = 1'699'986'400;
    double uptime = 0;
    // The reader may go on using its earlier boot moment for some reads. It must have picked up
    // the new one after bootReads of them, so only the last value is checked.
    for (int i = 0; i < CPUReader::bootReads; ++i) uptime = reader.read().uptime;
    EXPECT_DOUBLE_EQ(uptime, 13'602.0);
}

TEST_F(Readers, CPUBrandAndLoadAverageDefaults) {
    idleCPUs(1);
    CPUReader reader;
    auto s = reader.read();
    // The fake kernel has neither a brand text nor load averages here, so both come from the
    // reader's defaults.
    EXPECT_EQ(s.brand, "Apple Silicon");
    EXPECT_EQ(s.loadAverage, (std::vector<double>{0, 0, 0}));
}

// ---- Memory ----

TEST_F(Readers, MemoryFiguresFromPageCounts) {
    const uint64_t P = 16384;
    kernel->ints["hw.memsize"] = static_cast<int64_t>(10000 * P);
    kernel->page = P;
    // In pages: app is 4000 internal less 300 purgeable, 3700. Used is app, 2000 wired and 700
    // compressed, together 6400. Cached is 1500 plus the 300 purgeable, 1800.
    kernel->vm = platform::VMStatistics{500, 2000, 4000, 1500, 300, 700};
    kernel->swap = platform::SwapUsage{2'147'483'648, 1'073'741'824, 1'073'741'824, P, true};
    kernel->ints["kern.memorystatus_vm_pressure_level"] = 2;
    kernel->ints["kern.memorystatus_level"] = 37;
    MemoryReader reader;
    auto m = reader.read();
    EXPECT_EQ(m.total, 10000 * P);
    EXPECT_EQ(m.app, 3700 * P);
    EXPECT_EQ(m.wired, 2000 * P);
    EXPECT_EQ(m.compressed, 700 * P);
    EXPECT_EQ(m.used, 6400 * P);
    EXPECT_EQ(m.cached, 1800 * P);
    // Free is the total less used, 10000 - 6400 pages, and not the 500 that the page counts begin
    // with.
    EXPECT_EQ(m.free, 3600 * P);
    // Swap figures pass through as they are, without being multiplied by the page size.
    EXPECT_EQ(m.swapUsed, 1'073'741'824u);
    EXPECT_EQ(m.swapTotal, 2'147'483'648u);
    EXPECT_EQ(m.pressureLevel, 2);
    // The kernel's level counts what is left, so the pressure is its complement: 100 - 37 = 63.
    EXPECT_DOUBLE_EQ(m.pressurePercent, 63.0);
}

TEST_F(Readers, MemoryNeverGoesNegative) {
    const uint64_t P = 4096;
    kernel->ints["hw.memsize"] = static_cast<int64_t>(1000 * P);
    kernel->page = P;
    // More purgeable than internal pages, and more in use than the machine has.
    kernel->vm = platform::VMStatistics{0, 1200, 100, 10, 400, 0};
    MemoryReader reader;
    auto m = reader.read();
    EXPECT_EQ(m.app, 0u);
    EXPECT_EQ(m.used, 1200 * P);
    EXPECT_EQ(m.free, 0u);
    EXPECT_EQ(m.cached, 410 * P);
    // Missing swap and pressure values.
    EXPECT_EQ(m.swapUsed, 0u);
    EXPECT_EQ(m.swapTotal, 0u);
    // Level 1 is the default when the kernel gives none, and a missing percentage reads as no
    // pressure rather than as 100 - 0.
    EXPECT_EQ(m.pressureLevel, 1);
    EXPECT_DOUBLE_EQ(m.pressurePercent, 0.0);
}

TEST_F(Readers, AFailedVMReadKeepsOnlyTheTotal) {
    kernel->ints["hw.memsize"] = 8'589'934'592;
    // Pressure and swap are available, yet the result keeps level 1 and no swap: once the page
    // counts fail, nothing but the total is filled in.
    kernel->ints["kern.memorystatus_vm_pressure_level"] = 4;
    kernel->swap = platform::SwapUsage{100, 50, 50, 4096, false};
    MemoryReader reader;
    auto m = reader.read();
    EXPECT_EQ(m.total, 8'589'934'592u);
    EXPECT_EQ(m.pressureLevel, 1);
    EXPECT_EQ(m.used, 0u);
    EXPECT_EQ(m.swapTotal, 0u);
    EXPECT_EQ(m.free, 0u);
}

// ---- GPU ----

json client(const std::string& creator, std::vector<json> usage) {
    // Has the shape of a GPU client in the registry: a text that names the owning process and a
    // list of usage records, which may be several.
    return json{{"IOUserClientCreator", creator}, {"AppUsage", usage}};
}

TEST_F(Readers, GPUCreatorTextsGiveTheProcessId) {
    struct Case {
        const char* creator;
        std::optional<int32_t> pid;
    };
    // The text is split at commas, and the first piece that is not empty must be "pid" and a
    // number. Empty pieces and spaces around a piece are skipped, as in the second case. "Safari,
    // pid 3" has its pid too late, and 99999999999 does not fit into 32 bits.
    const Case cases[] = {
        {"pid 512, Safari", 512},          {",, pid 7 ,WindowServer", 7}, {"pid +9, x", 9},
        {"Safari, pid 3", std::nullopt},   {"pid , x", std::nullopt},     {"", std::nullopt},
        {"pid 99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GPUReader::creatorPid(c.creator), c.pid) << c.creator;
}

TEST_F(Readers, GPUStatisticsAndPerProcessShares) {
    // Must not appear in the result: the entry has its own core count of 40, and the kernel's
    // figure is only a fallback.
    kernel->ints["hw.gpu.core_count"] = 99;
    // Besides the ordinary clients the entry holds things to be passed over: a record without
    // accumulatedGPUTime, a client whose text has no pid, and usage records that are plain
    // numbers.
    auto service = [](uint64_t safari, uint64_t mail, uint64_t other) {
        return platform::RegistryEntry{
            json{{"model", "Apple M3 Max"},
                 {"gpu-core-count", 40},
                 {"PerformanceStatistics",
                  {{"Device Utilization %", 42},
                   {"Renderer Utilization %", 40},
                   {"Tiler Utilization %", 12},
                   {"inUseSystemMemory", 123456789}}}},
            {client("pid 512, Safari", {json{{"accumulatedGPUTime", safari}}, json{{"other", 1}}}),
             client("pid 512, Safari", {json{{"accumulatedGPUTime", safari}}}),
             client("pid 600, Mail", {json{{"accumulatedGPUTime", mail}}}),
             client("pid 700, Game", {json{{"accumulatedGPUTime", other}}}),
             client("WindowServer", {json{{"accumulatedGPUTime", 5}}}),
             json{{"IOUserClientCreator", "pid 800, x"}, {"AppUsage", json::array({1, 2})}}}};
    };
    // The times are nanoseconds. Safari has two clients with the same figure, so its process total
    // is twice the first argument.
    registry->setEntries("IOAccelerator", {service(1'000'000'000, 5'000'000'000, 0)});
    GPUReader reader;
    auto g = reader.read();
    EXPECT_EQ(g.name, "Apple M3 Max");
    EXPECT_EQ(g.cores, 40);
    EXPECT_DOUBLE_EQ(g.utilization, 42);
    EXPECT_DOUBLE_EQ(g.renderer, 40);
    EXPECT_DOUBLE_EQ(g.tiler, 12);
    EXPECT_EQ(g.memoryUsed, 123456789u);
    EXPECT_TRUE(reader.perProcess().empty());  // first sight of every process

    // 2 s later: Safari (two clients) used 0.5 s of GPU, Mail's counter went down
    // (a reused id), Game used more than the wall time.
    clock->advance(2.0);
    // Safari gains 2 x 0.25 s in 2 s, which is 25 %. Game gains 9 s in the same time, 450 %, and
    // is capped at 100. Mail falls from 5 s to almost nothing; a negative gain says nothing about
    // use, so it gets no entry.
    registry->setEntries("IOAccelerator", {service(1'250'000'000, 1'000, 9'000'000'000)});
    // perProcess() reports what the latest read() worked out, so the read has to come first even
    // though its own result is not needed.
    reader.read();
    std::map<int32_t, double> expected{{512, 25.0}, {700, 100.0}};
    EXPECT_EQ(reader.perProcess(), expected);

    // Safari vanished: no entry.
    clock->advance(1.0);
    registry->setEntries("IOAccelerator",
                         {platform::RegistryEntry{json{{"model", "Apple M3 Max"}}, {}}});
    reader.read();
    EXPECT_TRUE(reader.perProcess().empty());
}

TEST_F(Readers, GPUFallbacksAndTheLastServiceWins) {
    // Three services: a card using the other spelling of the memory key, an entry that is no
    // dictionary, and a second card with a fractional utilization and 0 cores. The summary takes
    // its name and memory from the last readable one, while devices lists both cards in order.
    registry->setEntries(
        "IOAccelerator",
        {platform::RegistryEntry{
             json{{"model", "first"}, {"PerformanceStatistics", {{"In use system memory", 5}}}},
             {}},
         platform::RegistryEntry{json("unreadable"), {}},
         platform::RegistryEntry{
             json{{"model", "second"},
                  {"gpu-core-count", 0},
                  {"PerformanceStatistics",
                   {{"Device Utilization %", 7.5}, {"In use system memory", 9}}}},
             {}}});
    GPUReader reader;
    auto g = reader.read();
    EXPECT_EQ(g.name, "second");
    EXPECT_EQ(g.memoryUsed, 9u);
    EXPECT_DOUBLE_EQ(g.utilization, 0);  // not an integer
    EXPECT_EQ(g.cores, 0);               // no core count anywhere
    ASSERT_EQ(g.devices.size(), 2u);     // the unreadable entry is no card
    EXPECT_EQ(g.devices[0].memoryUsed, 5u);

    // The card still says 0 cores. That counts as unknown, so the kernel's figure is used now that
    // there is one.
    kernel->ints["hw.gpu.core_count"] = 10;
    EXPECT_EQ(reader.read().cores, 10);

    // The same reader goes on without any service, and nothing of the earlier cards may remain in
    // its result.
    registry->classes.clear();
    auto none = reader.read();
    EXPECT_EQ(none.name, "GPU");
    EXPECT_EQ(none.memoryUsed, 0u);
    EXPECT_TRUE(none.devices.empty());
}

// ---- Battery ----

TEST_F(Readers, BatteryFiguresFromTheRegistryEntry) {
    // A check looks only at the fields its properties affect, so a case need not spell out the
    // whole result.
    struct Case {
        const char* what;
        json props;
        std::function<void(const BatteryStats&)> check;
    };
    // Charge is current over maximum: 4200 of 5000 is 84 %, and a maximum of 0 gives 0 instead of
    // a division. Time depends on the state. While charging only AvgTimeToFull counts, and without
    // it the result is -1. Otherwise AvgTimeToEmpty counts, where 65535 means not known yet and
    // gives -1 without a look at TimeRemaining; that one is used only if the average is absent or
    // mistyped.
    const std::vector<Case> cases = {
        {"percent already in per cent", json{{"CurrentCapacity", 87}, {"MaxCapacity", 100}},
         [](const BatteryStats& b) { EXPECT_DOUBLE_EQ(b.percent, 87); }},
        {"percent from capacities", json{{"CurrentCapacity", 4200}, {"MaxCapacity", 5000}},
         [](const BatteryStats& b) { EXPECT_DOUBLE_EQ(b.percent, 84); }},
        {"no max capacity", json{{"CurrentCapacity", 4200}, {"MaxCapacity", 0}},
         [](const BatteryStats& b) { EXPECT_DOUBLE_EQ(b.percent, 0); }},
        {"health capped", json{{"DesignCapacity", 5000}, {"AppleRawMaxCapacity", 5200}},
         [](const BatteryStats& b) { EXPECT_DOUBLE_EQ(b.health, 100); }},
        {"health",
         json{
             {"DesignCapacity", 5000}, {"AppleRawMaxCapacity", 4100}, {"NominalChargeCapacity", 1}},
         [](const BatteryStats& b) {
             // 4100 of 5000 is 82 %. The raw capacity takes precedence: the nominal value of 1
             // would give 0.02 %.
             EXPECT_DOUBLE_EQ(b.health, 82);
             EXPECT_EQ(b.maxCapacity, 4100);
         }},
        {"nominal capacity when the raw one is missing",
         json{{"DesignCapacity", 5000},
              {"NominalChargeCapacity", 4500},
              {"AppleRawCurrentCapacity", 3000}},
         [](const BatteryStats& b) {
             EXPECT_DOUBLE_EQ(b.health, 90);
             EXPECT_EQ(b.currentCapacity, 3000);
         }},
        {"electrical",
         json{{"Temperature", 3050},
              {"Voltage", 12600},
              {"InstantAmperage", -1500},
              {"Amperage", -9}},
         [](const BatteryStats& b) {
             // The registry gives hundredths of a degree, millivolts and milliamperes.
             // InstantAmperage wins over Amperage, and the sign stays on the current but not on
             // the power: 12.6 V x 1.5 A = 18.9 W while discharging.
             EXPECT_DOUBLE_EQ(b.temperature, 30.5);
             EXPECT_DOUBLE_EQ(b.voltage, 12.6);
             EXPECT_DOUBLE_EQ(b.amperage, -1.5);
             EXPECT_NEAR(b.powerW, 18.9, 1e-9);
         }},
        {"average amperage when there is no instant one",
         json{{"Voltage", 10000}, {"Amperage", 2000}},
         [](const BatteryStats& b) {
             EXPECT_DOUBLE_EQ(b.amperage, 2.0);
             EXPECT_DOUBLE_EQ(b.powerW, 20.0);
         }},
        {"mistyped values count as absent",
         json{{"Voltage", "12600"}, {"CycleCount", 12.5}, {"IsCharging", 1}, {"Temperature", true}},
         [](const BatteryStats& b) {
             // Types are strict and nothing is converted: text is no voltage, 12.5 no cycle count,
             // 1 no boolean and true no temperature. The fields stay at their defaults.
             EXPECT_DOUBLE_EQ(b.voltage, 0);
             EXPECT_EQ(b.cycleCount, 0);
             EXPECT_FALSE(b.isCharging);
             EXPECT_DOUBLE_EQ(b.temperature, 0);
         }},
        {"still calculating",
         json{{"IsCharging", false}, {"AvgTimeToEmpty", 65535}, {"TimeRemaining", 30}},
         [](const BatteryStats& b) { EXPECT_EQ(b.timeRemaining, -1); }},
        {"time remaining when average is absent",
         json{{"AvgTimeToEmpty", "x"}, {"TimeRemaining", 180}},
         [](const BatteryStats& b) { EXPECT_EQ(b.timeRemaining, 180); }},
        {"charging uses time to full only",
         json{{"IsCharging", true},
              {"AvgTimeToEmpty", 200},
              {"TimeRemaining", 180},
              {"AvgTimeToFull", 45}},
         [](const BatteryStats& b) { EXPECT_EQ(b.timeRemaining, 45); }},
        {"charging without time to full", json{{"IsCharging", true}, {"TimeRemaining", 180}},
         [](const BatteryStats& b) { EXPECT_EQ(b.timeRemaining, -1); }},
        {"states, adapter and system power",
         json{{"BatteryInstalled", false},
              {"IsCharging", true},
              {"ExternalConnected", true},
              {"FullyCharged", true},
              {"CycleCount", 312},
              {"AdapterDetails", {{"Watts", 96}, {"Name", "96W USB-C Power Adapter"}}},
              {"PowerTelemetryData", {{"SystemPowerIn", 23456}}}},
         [](const BatteryStats& b) {
             // Only BatteryInstalled decides presence here, and a false there does not stop the
             // other fields from being read. System power is given in milliwatts, so 23456 becomes
             // 23.456 W.
             EXPECT_FALSE(b.present);
             EXPECT_TRUE(b.isCharging);
             EXPECT_TRUE(b.isPluggedIn);
             EXPECT_TRUE(b.isFull);
             EXPECT_EQ(b.cycleCount, 312);
             EXPECT_EQ(b.adapterWatts, 96);
             EXPECT_EQ(b.adapterName, "96W USB-C Power Adapter");
             EXPECT_DOUBLE_EQ(b.systemPowerW, 23.456);
         }},
        {"present without BatteryInstalled; adapter without details",
         json{{"AdapterDetails", json::object()}},
         [](const BatteryStats& b) {
             // An entry that does not mention BatteryInstalled counts as a present battery.
             // Without capacities health stays at 100, and without any time the remaining time is
             // -1.
             EXPECT_TRUE(b.present);
             EXPECT_EQ(b.adapterWatts, 0);
             EXPECT_EQ(b.adapterName, "");
             EXPECT_EQ(b.timeRemaining, -1);
             EXPECT_DOUBLE_EQ(b.health, 100);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second service, at 1 %, is there to be ignored: the first battery wins, whereas for
        // the GPU summary the last service does.
        registry->setServices("AppleSmartBattery",
                              {c.props, json{{"CurrentCapacity", 1}, {"MaxCapacity", 100}}});
        c.check(BatteryReader().read());
    }
}

TEST_F(Readers, BatteryConditionFromThePowerSources) {
    // An empty entry is enough for a battery to exist. Without one the condition would stay
    // "Normal" whatever the power sources say.
    registry->setServices("AppleSmartBattery", {json::object()});
    struct Case {
        std::vector<json> sources;
        const char* condition;
    };
    // The last source with a health text decides: Poor followed by Good ends as "Normal". Sources
    // without the key, entries that are no dictionary and a health given as a number leave the
    // earlier value alone, so "Fair" survives three of them. "Good" is reported as "Normal".
    const std::vector<Case> cases = {
        {{}, "Normal"},
        {{json{{"BatteryHealth", "Good"}}}, "Normal"},
        {{json{{"BatteryHealth", "Service Recommended"}}}, "Service Recommended"},
        {{json{{"BatteryHealth", "Fair"}}, json{{"Name", "UPS"}}, json("x"),
          json{{"BatteryHealth", 3}}},
         "Fair"},
        {{json{{"BatteryHealth", "Poor"}}, json{{"BatteryHealth", "Good"}}}, "Normal"},
    };
    for (const auto& c : cases) {
        sources->list = c.sources;
        EXPECT_EQ(BatteryReader().read().condition, c.condition);
    }
}

TEST_F(Readers, BatteryWithoutCapacityFiguresHasAnUnknownCharge) {
    registry->setServices("AppleSmartBattery", {json{{"IsCharging", false}, {"Voltage", 12000}}});
    auto b = BatteryReader().read();
    EXPECT_TRUE(b.present);
    EXPECT_FALSE(b.capacityKnown);
    // Percent is a plain number in BatteryStats and cannot say "unknown" itself; capacityKnown
    // carries that. The test follows it through Queries::status into the document, where charge
    // and health must both become null.
    Snapshot s;
    s.battery = b;
    const json m = Queries::status(s);
    EXPECT_TRUE(m["battery"]["percent"].is_null()) << m["battery"].dump();
    EXPECT_TRUE(m["battery"]["health"].is_null());

    // 140 of 100 is capped at 100 %, and having both figures makes the capacity known.
    registry->setServices("AppleSmartBattery",
                          {json{{"CurrentCapacity", 140}, {"MaxCapacity", 100}}});
    b = BatteryReader().read();
    EXPECT_TRUE(b.capacityKnown);
    EXPECT_DOUBLE_EQ(b.percent, 100);
}

TEST_F(Readers, NoBatteryServiceGivesTheDefaults) {
    // "Poor" must not show up below, because without a battery the power sources do not affect the
    // condition.
    sources->list = {json{{"BatteryHealth", "Poor"}}};
    // No service at all and a service that is no dictionary have to give the same result.
    for (auto services : {std::vector<json>{}, std::vector<json>{json("unreadable")}}) {
        registry->setServices("AppleSmartBattery", services);
        auto b = BatteryReader().read();
        EXPECT_FALSE(b.present);
        EXPECT_DOUBLE_EQ(b.health, 100);
        EXPECT_EQ(b.condition, "Normal");
        EXPECT_EQ(b.timeRemaining, -1);
        EXPECT_DOUBLE_EQ(b.percent, 0);
    }
}

// ---- Kinds ----

TEST(CPUReaderKind, FromTheLevelName) {
    EXPECT_EQ(CPUReader::kind("Performance"), "performance");
    EXPECT_EQ(CPUReader::kind("Efficiency"), "efficiency");
    // The short "eff" is what matches, in any case and anywhere in the name.
    EXPECT_EQ(CPUReader::kind("E-cores (eff)"), "efficiency");
    // Contains both words, so super has to be looked for before eff.
    EXPECT_EQ(CPUReader::kind("SUPER efficient"), "super");
    // A name that matches neither word counts as performance, and so does an empty one.
    EXPECT_EQ(CPUReader::kind(""), "performance");
}

}  // namespace
}  // namespace velko
