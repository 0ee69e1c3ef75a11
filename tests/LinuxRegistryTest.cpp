#include <gtest/gtest.h>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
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
        "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t34\ndrm-pdev:\t0000:00:02.0\n"
        "drm-engine-render:\t9288864723 ns\ndrm-engine-copy:\t2035071108 ns\ndrm-engine-capacity-video:\t2\n"
        "drm-engine-video:\t0 ns\ndrm-cycles-rcs:\t12345\ndrm-memory-system:\t4096 KiB\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->driver, "i915");
    EXPECT_EQ(c->clientId, "34");
    EXPECT_EQ(c->pdev, "0000:00:02.0");
    EXPECT_EQ(c->engineNs, 9288864723u + 2035071108u);
    EXPECT_FALSE(parseDrmFdinfo("pos:\t0\nflags:\t02\nmnt_id:\t26\n"));
    EXPECT_FALSE(parseDrmFdinfo("drm-driver:\tamdgpu\n"));  // no client id
}

TEST(LinuxRegistry, AcceleratorVocabulary) {
    EXPECT_EQ(gpuVendorName("0x1002\n"), "AMD GPU");
    EXPECT_EQ(gpuVendorName("0x8086"), "Intel GPU");
    EXPECT_EQ(gpuVendorName("0xabcd"), std::nullopt);
    EXPECT_EQ(acceleratorProperties(DrmCard{"x", std::nullopt, std::nullopt, std::nullopt}), json::object());
    EXPECT_EQ(acceleratorClient(512, "Safari", 7),
              (json{{"IOUserClientCreator", "pid 512, Safari"}, {"AppUsage", json::array({{{"accumulatedGPUTime", 7}}})}}));
    EXPECT_EQ(GPUReader::creatorPid(acceleratorClient(4242, "a, b", 0)["IOUserClientCreator"].get<std::string>()), 4242);
}

TEST(LinuxRegistry, AcceleratorsFromDrmCardsAndTheirClients) {
    auto registry = makeRegistry(scenario("desktop-amdgpu-clients"));
    auto list = registry->services("IOAccelerator");
    ASSERT_EQ(list.size(), 1u);  // the connector card0-DP-1 is no card
    EXPECT_EQ(list[0].properties,
              (json{{"model", "AMD GPU"},
                    {"PerformanceStatistics", {{"Device Utilization %", 37}, {"In use system memory", 1342177280}}}}));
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
    platform::ScopedSystem guard{[&](platform::System& s) {
        s.registry = host.registry;
        s.clock = clock;
    }};
    GPUReader reader;
    auto g = reader.read();
    EXPECT_EQ(g.name, "AMD GPU");
    EXPECT_DOUBLE_EQ(g.utilization, 37);
    EXPECT_EQ(g.memoryUsed, 1342177280u);
    clock->advance(1);
    reader.read();
    // The fixture's counters stand still: both processes are seen, at 0%.
    EXPECT_EQ(reader.perProcess(), (std::map<int32_t, double>{{1234, 0.0}, {2000, 0.0}}));
}

TEST(LinuxRegistry, BatteriesAndAccessoriesByClass) {
    auto desktop = makeRegistry(scenario("desktop-no-battery"));
    EXPECT_TRUE(desktop->services("AppleSmartBattery").empty());
    auto accessories = desktop->services("AppleDeviceManagementHIDEventService");
    ASSERT_EQ(accessories.size(), 1u);
    EXPECT_EQ(accessories[0].properties, (json{{"Product", "MX Master 3"}, {"BatteryPercent", 64}}));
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
