/*
 * Checks how Linux's proc and sys text becomes the counters, memory figures and macOS-style named
 * values that the readers ask for. The first tests feed literal text to single parsers and to the
 * functions that group CPUs into performance levels and order their ticks. Later ones build a
 * kernel over a recorded machine's directory tree, query it by name, then install it with
 * ScopedSystem so that CPUReader and MemoryReader run on the same fixture. The live tests use the
 * real machine, so they compare against its own files or check ranges.
 */
#include <gtest/gtest.h>

#include "platform/System.hpp"
#include "platform/linux/LinuxKernel.hpp"
#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::platform::linux {
namespace {

const std::string kFixtures = std::string(VELKO_FIXTURES) + "/linux/";

// Only proc and sys are redirected into the named fixture; the rest of HostPaths keeps its
// defaults.
HostPaths scenario(const std::string& name) {
    HostPaths p;
    p.proc = kFixtures + name + "/proc";
    p.sys = kFixtures + name + "/sys";
    return p;
}

TEST(LinuxKernel, ProcStatCPULinesFoldIntoFourCounters) {
    // Only cpu0 and cpu2 should survive: the first line is the total over the CPUs, cpuX has no
    // number, and intr is another kind of line.
    const char* text =
        "cpu  9 9 9 9 9 9 9 9 0 0\n"
        "cpu0 100 5 40 800 20 3 7 11 0 0\n"
        "cpu2 1 2 3 4\n"
        "cpuX 1 2 3 4\n"
        "intr 1 2 3\n";
    auto lines = parseProcStatCPUs(text);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].cpu, 0);
    // user, system + irq + softirq, idle + iowait, nice; steal left out.
    EXPECT_EQ((*lines)[0].ticks.user, 100u);
    // System is 40 + 3 + 7 = 50 and idle below is 800 + 20 = 820. The 11 in the eighth column is
    // steal and goes into none of the four.
    EXPECT_EQ((*lines)[0].ticks.system, 50u);
    EXPECT_EQ((*lines)[0].ticks.idle, 820u);
    EXPECT_EQ((*lines)[0].ticks.nice, 5u);
    // An offline CPU leaves a gap; old kernels give only four columns.
    EXPECT_EQ((*lines)[1].cpu, 2);
    EXPECT_EQ((*lines)[1].ticks.idle, 4u);
    // A total line without any numbered CPU counts as a failed parse, not as an empty list.
    EXPECT_FALSE(parseProcStatCPUs("cpu  1 2 3 4\n"));
    EXPECT_FALSE(parseProcStatCPUs(""));
}

TEST(LinuxKernel, BootTimeAndLoadAverage) {
    EXPECT_EQ(parseBootTime("cpu 1 2\nbtime 1700000123\nprocesses 5\n"), 1700000123);
    EXPECT_EQ(parseBootTime("cpu 1 2\n"), std::nullopt);
    auto load = parseLoadAverage("0.52 1.25 2.00 2/431 9999\n");
    ASSERT_TRUE(load);
    EXPECT_EQ(*load, (std::array<double, 3>{0.52, 1.25, 2.0}));
    // One bad number voids the whole result, so a caller never gets a partly filled triple.
    EXPECT_FALSE(parseLoadAverage("0.5 x 1"));
    EXPECT_FALSE(parseLoadAverage(""));
}

TEST(LinuxKernel, MemInfoBecomesPageCountsSwapAndLevels) {
    const char* text =
        "MemTotal:        1000000 kB\n"
        "MemFree:          200000 kB\n"
        "MemAvailable:     650000 kB\n"
        "Buffers:           10000 kB\n"
        "Cached:           300000 kB\n"
        "SwapTotal:        400000 kB\n"
        "SwapFree:         100000 kB\n"
        "Unevictable:       20000 kB\n"
        "AnonPages:        250000 kB\n"
        "Shmem:             30000 kB\n"
        "SReclaimable:      40000 kB\n"
        "SUnreclaim:        24000 kB\n"
        "KernelStack:        8000 kB\n"
        "PageTables:         4000 kB\n"
        "Percpu:             4000 kB\n"
        "Zswap:             12000 kB\n"
        "HugePages_Total:       7\n";
    auto mem = parseMemInfo(text);
    // Values marked kB are turned into bytes (1000000 * 1024), while a line without a unit, such
    // as HugePages_Total, stays a plain count.
    EXPECT_EQ(mem.at("MemTotal"), 1'024'000'000u);
    EXPECT_EQ(mem.at("HugePages_Total"), 7u);

    // The last argument is a byte count, here exactly 1000 pages of 4096, which is added to Zswap
    // in the compressor figure below.
    auto vm = vmStatisticsFromMemInfo(mem, 4096, 4096 * 1000);
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->freePages, 50'000u);
    // Shmem is swap-backed, so it is counted with the anonymous pages here and taken out of the
    // cached pages below. Unevictable memory moves to the wired figure so that it is not counted
    // twice. In kB, 250000 + 30000 - 20000 = 260000, and at 4 kB a page that is 65000 pages.
    EXPECT_EQ(vm->internalPages, (250'000u + 30'000 - 20'000) / 4);
    EXPECT_EQ(vm->externalPages, (300'000u - 30'000 + 10'000 + 40'000) / 4);
    EXPECT_EQ(vm->wiredPages, (24'000u + 8'000 + 4'000 + 4'000 + 20'000) / 4);
    EXPECT_EQ(vm->purgeablePages, 0u);
    // 12000 kB of Zswap is 3000 pages, and the 1000 passed in bring it to 4000.
    EXPECT_EQ(vm->compressorPages, 12'000u / 4 + 1000);

    auto swap = swapFromMemInfo(mem, 4096);
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->total, 409'600'000u);
    // Used swap is total minus free: (400000 - 100000) kB * 1024 = 307200000 bytes.
    EXPECT_EQ(swap->used, 307'200'000u);
    // The level is the available share of memory in percent: 650000 of 1000000 gives 65.
    EXPECT_EQ(availableLevelFromMemInfo(mem), 65);

    // Each function gives no result when the fields it needs are absent, so missing data cannot be
    // taken for zero memory or zero swap.
    EXPECT_FALSE(vmStatisticsFromMemInfo(parseMemInfo("MemFree: 1 kB\n"), 4096, 0));
    EXPECT_FALSE(swapFromMemInfo(parseMemInfo("MemTotal: 1 kB\n"), 4096));
    EXPECT_FALSE(availableLevelFromMemInfo(parseMemInfo("MemTotal: 1 kB\n")));
}

TEST(LinuxKernel, MemoryPressureLevelFromPSI) {
    struct Case {
        const char* text;
        std::optional<int64_t> level;
    };
    // The rows at 9.99 and 10.00 fix the step from level 1 to 2 on the "some" line, and a "full"
    // value of 9.99 does not raise the level by itself. Text without a "full" line still gets a
    // level, but empty text gives none rather than the normal level 1.
    const Case cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
         "total=0\n",
         1},
        {"some avg10=9.99 avg60=0 avg300=0 total=0\nfull avg10=9.99 avg60=0 avg300=0 total=0\n", 1},
        {"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=2.00 avg60=0 avg300=0 total=0\n",
         2},
        {"some avg10=60.00 avg60=0 avg300=0 total=0\nfull avg10=10.00 avg60=0 avg300=0 total=0\n",
         4},
        {"some avg10=30.00 avg60=0 avg300=0 total=0\n", 2},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pressureLevelFromPSI(c.text), c.level) << c.text;
}

TEST(LinuxKernel, BrandAndSmallFiles) {
    EXPECT_EQ(parseCPUBrand("processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U\n"),
              "AMD Ryzen 7 7840U");
    // With no "model name" line the Hardware value is taken, even though a Processor line comes
    // before it.
    EXPECT_EQ(parseCPUBrand("Processor\t: AArch64 rev 4\nHardware\t: BCM2835\n"), "BCM2835");
    EXPECT_EQ(parseCPUBrand("processor\t: 0\nBogoMIPS\t: 108.00\n"), std::nullopt);
    // The third column is the memory used; a line too short to reach it gives no value.
    EXPECT_EQ(parseZramMemUsed("  4096 1024 2048 0 2048 0 0 0 0\n"), 2048u);
    EXPECT_EQ(parseZramMemUsed("1 2\n"), std::nullopt);
    EXPECT_EQ(parseCPUList("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(parseCPUList("5"), (std::vector<int>{5}));
    EXPECT_TRUE(parseCPUList("").empty());
    // Ranges include both ends, and a reversed one adds no CPUs.
    EXPECT_TRUE(parseCPUList("3-1").empty());
}

TEST(LinuxKernel, PerformanceLevelsFromTheTopology) {
    // Builds one entry per pair of capacity and maximum frequency, numbering the CPUs by position.
    // The last field differs for each CPU, so no two entries share it.
    auto topo =
        [](std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> perCPU) {
            std::vector<CPUTopology> out;
            for (size_t i = 0; i < perCPU.size(); ++i)
                out.push_back({static_cast<int>(i), perCPU[i].first, perCPU[i].second,
                               static_cast<int64_t>(i)});
            return out;
        };
    // Holds just the name and CPU list of a level, with an equality operator so that whole vectors
    // can be compared in one check.
    struct Level {
        std::string name;
        std::vector<int> cpus;
        bool operator==(const Level&) const = default;
    };
    struct Case {
        const char* what;
        std::vector<CPUTopology> online;
        std::vector<int> core, atom;
        std::vector<Level> levels;
    };
    const auto none = std::nullopt;
    // Levels are expected fastest first. Close frequencies stay together: 4700000 is about 96
    // percent of 4900000, so those CPUs form one level, while 2000000 is about 65 percent of
    // 3100000 and splits off. With three clusters only the slowest is called Efficiency, so a
    // level's name need not be unique.
    const std::vector<Case> cases = {
        {"homogeneous",
         topo({{1024, 3000000}, {1024, 3000000}}),
         {},
         {},
         {{"Performance", {0, 1}}}},
        {"no topology at all",
         topo({{none, none}, {none, none}}),
         {},
         {},
         {{"Performance", {0, 1}}}},
        {"hybrid core types",
         topo({{none, none}, {none, none}, {none, none}}),
         {0, 1},
         {2},
         {{"Performance", {0, 1}}, {"Efficiency", {2}}}},
        {"big.LITTLE capacities",
         topo({{446, none}, {446, none}, {1024, none}, {1024, none}}),
         {},
         {},
         {{"Performance", {2, 3}}, {"Efficiency", {0, 1}}}},
        {"three capacity clusters",
         topo({{300, none}, {800, none}, {1024, none}}),
         {},
         {},
         {{"Performance", {2}}, {"Performance", {1}}, {"Efficiency", {0}}}},
        {"favoured cores stay in one level",
         topo({{none, 4900000}, {none, 4700000}, {none, 4700000}}),
         {},
         {},
         {{"Performance", {0, 1, 2}}}},
        {"frequency clusters",
         topo({{none, 2000000}, {none, 3200000}, {none, 2000000}, {none, 3100000}}),
         {},
         {},
         {{"Performance", {1, 3}}, {"Efficiency", {0, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Level> got;
        for (const auto& l : performanceLevels(c.online, c.core, c.atom))
            got.push_back({l.name, l.cpus});
        EXPECT_EQ(got, c.levels);
    }
}

TEST(LinuxKernel, TicksAreOrderedSlowestLevelFirst) {
    std::vector<CPUTickLine> lines;
    // Each line carries its CPU number as its user ticks, so the output order can be read straight
    // from that counter.
    for (int c = 0; c < 5; ++c) lines.push_back({c, CPUTicks{static_cast<uint64_t>(c), 0, 0, 0}});
    std::vector<PerfLevel> levels = {{"Performance", {0, 1}, 2}, {"Efficiency", {3, 2}, 2}};
    std::vector<uint64_t> order;
    for (const auto& t : orderByLevels(lines, levels)) order.push_back(t.user);
    // The levels are walked from last to first, keeping each one's own CPU order: 3, 2, then 0, 1.
    // CPU 4 belongs to no level and goes last instead of being dropped.
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 2, 0, 1, 4}));
    order.clear();
    // With a single level there is nothing to reorder, so the lines keep their own order although
    // the level lists its CPUs backwards.
    for (const auto& t : orderByLevels(lines, {{"Performance", {4, 3, 2, 1, 0}, 5}}))
        order.push_back(t.user);
    EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(LinuxKernel, HybridMachineAnswersByMacOSNames) {
    auto kernel = makeKernel(scenario("hybrid-cpu"));
    EXPECT_EQ(kernel->intValue("hw.nperflevels"), 2);
    EXPECT_EQ(kernel->stringValue("hw.perflevel0.name"), "Performance");
    EXPECT_EQ(kernel->intValue("hw.perflevel0.logicalcpu"), 4);
    // Two cores with two threads each make the four logical CPUs above. With the four
    // single-threaded efficiency cores, that gives the totals of 8 logical and 6 physical below.
    EXPECT_EQ(kernel->intValue("hw.perflevel0.physicalcpu"), 2);
    EXPECT_EQ(kernel->stringValue("hw.perflevel1.name"), "Efficiency");
    EXPECT_EQ(kernel->intValue("hw.perflevel1.logicalcpu"), 4);
    EXPECT_EQ(kernel->intValue("hw.perflevel1.physicalcpu"), 4);
    // An index past the last level gives no value, not zero, and unknown names do the same.
    EXPECT_EQ(kernel->intValue("hw.perflevel2.logicalcpu"), std::nullopt);
    EXPECT_EQ(kernel->intValue("hw.logicalcpu"), 8);
    EXPECT_EQ(kernel->intValue("hw.physicalcpu"), 6);
    EXPECT_EQ(kernel->stringValue("machdep.cpu.brand_string"),
              "12th Gen Intel(R) Core(TM) i5-1240P");
    EXPECT_EQ(kernel->stringValue("hw.model"), "XPS 13 9320");
    EXPECT_EQ(kernel->intValue("hw.memsize"), 16'384'000'000);
    EXPECT_EQ(kernel->intValue("kern.memorystatus_level"), 75);
    EXPECT_EQ(kernel->intValue("kern.memorystatus_vm_pressure_level"), 2);
    EXPECT_EQ(kernel->intValue("hw.gpu.core_count"), std::nullopt);
    EXPECT_EQ(kernel->intValue("no.such.value"), std::nullopt);
    EXPECT_EQ(kernel->bootTime(), 1'700'000'000);
    EXPECT_EQ(kernel->loadAverage(), (std::array<double, 3>{1.52, 0.98, 0.41}));
    auto swap = kernel->swapUsage();
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->used, 512'000'000u);
}

TEST(LinuxKernel, TheCPUReaderLabelsAtomCoresAsEfficiency) {
    auto host = makeHostSystem(scenario("hybrid-cpu"));
    // CPUReader takes no kernel argument, so the fixture's kernel has to be in place before it
    // reads. Only the kernel member is replaced.
    platform::ScopedSystem guard{[&](platform::System& s) { s.kernel = host.kernel; }};
    CPUReader reader;
    EXPECT_EQ(reader.brand(), "12th Gen Intel(R) Core(TM) i5-1240P");
    auto s = reader.read();
    EXPECT_EQ(s.coreCount, 8);
    EXPECT_EQ(s.performanceCores, 4);
    EXPECT_EQ(s.efficiencyCores, 4);
    ASSERT_EQ(s.cores.size(), 8u);
    // Positions 0-3 hold the atom CPUs (4-7 of the file), 4-7 the core CPUs.
    for (const auto& core : s.cores) {
        // The core's index is its position in the kernel's tick order, not its place in this
        // vector, so the kind is checked against the index.
        EXPECT_EQ(core.kind, core.index < 4 ? "efficiency" : "performance") << core.index;
    }
    // cpu0 of the file: 1000 user + 200 system of 8300 ticks, at position 4, the first after
    // sorting.
    EXPECT_EQ(s.cores[0].index, 4);
    // After a single read the load covers the whole counters: 1200 / 8300 is about 14.46 percent.
    EXPECT_NEAR(s.cores[0].load, 1200.0 / 8300 * 100, 1e-9);
    EXPECT_EQ(s.loadAverage, (std::vector<double>{1.52, 0.98, 0.41}));
}

TEST(LinuxKernel, TheMemoryReaderOnTheFixtureMachine) {
    auto host = makeHostSystem(scenario("hybrid-cpu"));
    platform::ScopedSystem guard{[&](platform::System& s) { s.kernel = host.kernel; }};
    MemoryReader reader;
    auto m = reader.read();
    EXPECT_EQ(m.total, 16'384'000'000u);
    // The page size is asked for because rounding depends on it: 60000 kB is a whole number of 4
    // KiB pages, but with 64 KiB pages it rounds down from 937.5 to 937.
    const uint64_t P = host.kernel->pageSize();
    // Anonymous + shmem - unevictable, rounded down to whole pages.
    EXPECT_EQ(m.app, (3'160'000ull * 1024 / P) * P);
    EXPECT_EQ(m.compressed, (60'000ull * 1024 / P) * P);
    EXPECT_EQ(m.swapTotal, 2'048'000'000u);
    EXPECT_EQ(m.pressureLevel, 2);
    // Pressure is the rest of the available level: 100 - 75 = 25.
    EXPECT_DOUBLE_EQ(m.pressurePercent, 25.0);
}

// The live machine: what this computer's own /proc says.
TEST(LinuxKernelLive, CPUReaderCountsTheOnlineCPUs) {
    const auto online = parseCPUList(readFile("/sys/devices/system/cpu/online"));
    CPUReader reader;
    // The first result is dropped, so the checks below see a reader that has already been used
    // once.
    reader.read();
    auto s = reader.read();
    EXPECT_EQ(s.coreCount, static_cast<int64_t>(online.size()));
    EXPECT_GE(s.total, 0.0);
    EXPECT_LE(s.total, 100.0);
    EXPECT_GT(s.uptime, 0.0);
}

TEST(LinuxKernelLive, MemoryReaderTotalIsMemTotal) {
    auto mem = parseMemInfo(readFile("/proc/meminfo"));
    // Stops the test here if the field is missing, since at() below would throw.
    ASSERT_TRUE(mem.count("MemTotal"));
    MemoryReader reader;
    auto m = reader.read();
    EXPECT_EQ(m.total, mem.at("MemTotal"));
    EXPECT_GT(m.used, 0u);
    EXPECT_LE(m.used, m.total);
}

}  // namespace
}  // namespace velko::platform::linux
