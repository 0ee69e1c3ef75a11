/*
 * Runs the Linux readers over fixture trees of /proc and /sys and over literal text, and checks
 * the figures that come out. A GPU client's fdinfo text goes through parseDrmFdinfo, and the
 * registry turns cards and clients into IOAccelerator services whose children carry GPU time per
 * process. GPUReader reads those services through the System that ScopedSystem installs, with a
 * fake clock, so a percentage per process needs two reads with the clock moved in between.
 * Batteries and accessories come from the same services() call, chosen by class name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxRegistry.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::platform::linux {
namespace {

using nlohmann::json;

const std::string kFixtures = std::string(VELKO_FIXTURES) + "/linux/";

HostPaths scenario(const std::string& name) {
    HostPaths p;
    p.proc = kFixtures + name + "/proc";
    p.sys = kFixtures + name + "/sys";
    return p;
}

TEST(LinuxRegistry, DrmFdinfoSumsEngineTimes) {
    auto c = parseDrmFdinfo(
        "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t34\ndrm-pdev:\t0000:00:02."
        "0\n"
        "drm-engine-render:\t9288864723 ns\ndrm-engine-copy:\t2035071108 "
        "ns\ndrm-engine-capacity-video:\t2\n"
        "drm-engine-video:\t0 ns\ndrm-cycles-rcs:\t12345\ndrm-memory-system:\t4096 KiB\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->driver, "i915");
    EXPECT_EQ(c->clientId, "34");
    EXPECT_EQ(c->pdev, "0000:00:02.0");
    // The two times add up to 11323935831 ns. The capacity, cycle and memory lines also hold
    // numbers, so an exact sum shows that none of them is taken for engine time.
    EXPECT_EQ(c->engineNs, 9288864723u + 2035071108u);
    EXPECT_FALSE(parseDrmFdinfo("pos:\t0\nflags:\t02\nmnt_id:\t26\n"));
    EXPECT_FALSE(parseDrmFdinfo("drm-driver:\tamdgpu\n"));  // no client id
}

TEST(LinuxRegistry, XeClientsReportCyclesInsteadOfTime) {
    auto c = parseDrmFdinfo(readFile(kFixtures + "intel-xe-fdinfo/proc/4321/fdinfo/7"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->driver, "xe");
    // This driver gives no nanoseconds, so the time has to be worked out from cycles and total
    // cycles, which are kept per engine.
    EXPECT_EQ(c->engineNs, 0u);
    EXPECT_EQ(c->cycles.size(), 5u);  // rcs bcs vcs vecs ccs; the capacities are no engines
    EXPECT_EQ(c->cycles.at("rcs"), 28257900u);
    EXPECT_EQ(c->totalCycles.at("rcs"), 7655183225u);

    auto client = [](uint64_t cycles, uint64_t total) {
        DrmClient d;
        d.cycles = {{"rcs", cycles}};
        d.totalCycles = {{"rcs", total}};
        return d;
    };
    // The rows are successive readings of one client by one meter, so their order matters. busyNs
    // is the running total after the row, not what the row adds.
    struct Step {
        const char* what;
        uint64_t cycles, total, atNs, busyNs;
    };
    // Row two adds (1250 - 1000) / (11000 - 10000) = 0.25 of 2 s, which is 0.5 s. Row four sees
    // 4990 cycles against 500 of the clock, is held to a share of 1 and adds its whole second,
    // giving 1.5 s.
    const Step steps[] = {
        {"first sight", 1000, 10000, 1'000'000'000, 0},
        {"a quarter of the clock busy over 2 s", 1250, 11000, 3'000'000'000, 500'000'000},
        {"a counter reset adds nothing", 10, 12000, 4'000'000'000, 500'000'000},
        {"more cycles than the clock: at most all of the time", 5000, 12500, 5'000'000'000,
         1'500'000'000},
        {"a clock that stood still adds nothing", 6000, 12500, 6'000'000'000, 1'500'000'000},
    };
    DrmCycleMeter meter;
    for (const auto& s : steps)
        EXPECT_EQ(meter.busyNs("a", client(s.cycles, s.total), s.atNs), s.busyNs) << s.what;
    meter.forgetUnseen();
    meter.forgetUnseen();  // "a" was not named in between: it starts again
    // Had the meter kept its state, this reading would add to the earlier 1.5 s. Zero shows that
    // both the total and the baseline are gone.
    EXPECT_EQ(meter.busyNs("a", client(7000, 13000), 7'000'000'000), 0u);
}

TEST(LinuxRegistry, AcceleratorVocabulary) {
    // The trailing newline is how a sysfs attribute reads, so the lookup has to accept the id with
    // or without it.
    EXPECT_EQ(gpuVendorName("0x1002\n"), "AMD GPU");
    EXPECT_EQ(gpuVendorName("0x8086"), "Intel GPU");
    EXPECT_EQ(gpuVendorName("0xabcd"), std::nullopt);
    // Values a card doesn't report leave their keys out altogether, rather than putting nulls in
    // the properties.
    EXPECT_EQ(acceleratorProperties(DrmCard{"x", std::nullopt, std::nullopt, std::nullopt}),
              json::object());
    EXPECT_EQ(acceleratorClient(512, "Safari", 7),
              (json{{"IOUserClientCreator", "pid 512, Safari"},
                    {"AppUsage", json::array({{{"accumulatedGPUTime", 7}}})}}));
    // The creator text is written here and parsed by the reader, so the two formats must agree. A
    // process name with a comma, as in "pid 4242, a, b", must not disturb the pid.
    EXPECT_EQ(GPUReader::creatorPid(
                  acceleratorClient(4242, "a, b", 0)["IOUserClientCreator"].get<std::string>()),
              4242);
}

TEST(LinuxRegistry, AcceleratorsFromDrmCardsAndTheirClients) {
    auto registry = makeRegistry(scenario("desktop-amdgpu-clients"));
    auto list = registry->services("IOAccelerator");
    ASSERT_EQ(list.size(), 1u);  // the connector card0-DP-1 is no card
    EXPECT_EQ(list[0].properties,
              (json{{"model", "AMD GPU"},
                    {"PerformanceStatistics",
                     {{"Device Utilization %", 37}, {"In use system memory", 1342177280}}}}));
    // firefox's client 41 is open twice and counts once; Xorg has two clients.
    std::map<std::string, uint64_t> byCreator;
    for (const auto& child : list[0].children)
        byCreator[child["IOUserClientCreator"].get<std::string>()] =
            child["AppUsage"][0]["accumulatedGPUTime"].get<uint64_t>();
    EXPECT_EQ(byCreator, (std::map<std::string, uint64_t>{{"pid 1234, firefox", 3'500'000'000},
                                                          {"pid 2000, Xorg", 10'250'000'000}}));
}

TEST(LinuxRegistry, TheGPUReaderOnTheDrmFixture) {
    auto host = makeHostSystem(scenario("desktop-amdgpu-clients"));
    auto clock = std::make_shared<fakes::FakeClock>();
    // The reader gets its registry and clock from this scope, so the guard has to be in place
    // before the reads and live until the last of them.
    platform::ScopedSystem guard{[&](platform::System& s) {
        s.registry = host.registry;
        s.clock = clock;
    }};
    GPUReader reader;
    auto g = reader.read();
    EXPECT_EQ(g.name, "AMD GPU");
    EXPECT_DOUBLE_EQ(g.utilization, 37);
    EXPECT_EQ(g.memoryUsed, 1342177280u);
    // A share of time needs two readings and a span between them. The card's own utilization above
    // was already there after one read.
    clock->advance(1);
    reader.read();
    // The fixture's counters stand still: both processes are seen, at 0%.
    EXPECT_EQ(reader.perProcess(), (std::map<int32_t, double>{{1234, 0.0}, {2000, 0.0}}));
}

TEST(LinuxRegistry, TwoGPUsKeepEachCardsFigures) {
    HostPaths paths = scenario("two-gpus");
    // A copy of the Xe client's process, so that its counters can move between reads.
    namespace fs = std::filesystem;
    fs::path proc = fs::temp_directory_path() / ("velko-xe-" + std::to_string(::getpid()));
    // The pid keeps parallel runs apart. A leftover directory from an earlier process with the
    // same pid would make the copy fail on files that exist.
    fs::remove_all(proc);
    // Links are copied as links, so their targets need not exist on the machine running the test.
    fs::copy(kFixtures + "intel-xe-fdinfo/proc", proc,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Only proc moves to the copy; sys still points at the fixture with the two cards.
    paths.proc = proc.string();
    auto host = makeHostSystem(paths);
    auto clock = std::make_shared<fakes::FakeClock>();
    platform::ScopedSystem guard{[&](platform::System& s) {
        s.registry = host.registry;
        s.clock = clock;
    }};
    GPUReader reader;
    auto g = reader.read();
    ASSERT_EQ(g.devices.size(), 2u);
    EXPECT_EQ(g.devices[0].name, "AMD Radeon RX 6600");
    EXPECT_DOUBLE_EQ(g.devices[0].utilization, 63);
    EXPECT_EQ(g.devices[0].memoryUsed, 2147483648u + 104857600u);
    EXPECT_EQ(g.devices[1].name, "Intel GPU");
    // The Intel card's load depends on client counters, and a first read has nothing earlier to
    // compare them with.
    EXPECT_DOUBLE_EQ(g.devices[1].utilization, 0);
    // The snapshot's GPU is the busy card, its name and figures together.
    EXPECT_EQ(g.name, "AMD Radeon RX 6600");
    EXPECT_DOUBLE_EQ(g.utilization, 63);
    EXPECT_EQ(g.memoryUsed, 2147483648u + 104857600u);

    // The Xe client's render engine busy for a quarter of its cycle clock over one second.
    std::string info = readFile(kFixtures + "intel-xe-fdinfo/proc/4321/fdinfo/7");
    // Adds to the number between the key and the end of its line. The key has to include the colon
    // and tab, and has to be present in the text.
    auto bump = [&](const std::string& key, uint64_t by) {
        auto at = info.find(key);
        auto end = info.find('\n', at);
        uint64_t v = std::stoull(info.substr(at + key.size(), end - at - key.size()));
        info.replace(at + key.size(), end - at - key.size(), std::to_string(v + by));
    };
    // 4800000 of 19200000 cycles is a quarter, hence the 25 percent expected below.
    bump("drm-cycles-rcs:\t", 4'800'000);
    bump("drm-total-cycles-rcs:\t", 19'200'000);
    // The temporary stream closes at the end of this statement, so the new counters are in the
    // file before the next read.
    std::ofstream(proc / "4321/fdinfo/7", std::ios::trunc) << info;
    clock->advance(1);
    reader.read();
    ASSERT_EQ(reader.perProcess().count(4321), 1u);
    EXPECT_NEAR(reader.perProcess().at(4321), 25, 1e-6);
    fs::remove_all(proc);
}

TEST(LinuxRegistry, BatteriesAndAccessoriesByClass) {
    auto desktop = makeRegistry(scenario("desktop-no-battery"));
    EXPECT_TRUE(desktop->services("AppleSmartBattery").empty());
    auto accessories = desktop->services("AppleDeviceManagementHIDEventService");
    ASSERT_EQ(accessories.size(), 1u);
    EXPECT_EQ(accessories[0].properties,
              (json{{"Product", "MX Master 3"}, {"BatteryPercent", 64}}));
    // A class with no device and a class the registry doesn't know both give an empty list, not an
    // error.
    EXPECT_TRUE(desktop->services("IOAccelerator").empty());
    EXPECT_TRUE(desktop->services("NoSuchClass").empty());

    auto laptop = makeRegistry(scenario("laptop-discharging"));
    auto batteries = laptop->services("AppleSmartBattery");
    ASSERT_EQ(batteries.size(), 1u);
    EXPECT_EQ(batteries[0].properties["CurrentCapacity"], 73);
    EXPECT_TRUE(laptop->services("AppleDeviceManagementHIDEventService").empty());
}

}  // namespace
}  // namespace velko::platform::linux
