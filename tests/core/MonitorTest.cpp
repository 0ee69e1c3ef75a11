#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "cvelko/velko.h"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeRegistry.hpp"
#include "platform/System.hpp"
#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"
#include "velko/Monitor.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// A machine with one HID temperature sensor (a hwmon tree the test rewrites) and a
// battery in the registry, so each tick shows which areas it read.
class MonitorCadence : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / ("monitor-" + std::to_string(::getpid()));
    std::shared_ptr<fakes::FakeRegistry> registry = std::make_shared<fakes::FakeRegistry>();
    platform::ScopedSystem guard{[this](platform::System& s) { s.registry = registry; }};

    void SetUp() override {
        fs::create_directories(root / "class/hwmon/hwmon0");
        write("class/hwmon/hwmon0/name", "coretemp\n");
        write("class/hwmon/hwmon0/temp1_label", "Package id 0\n");
        temperature(40);
        battery(50);
        velko_configure(root.c_str(), nullptr);
    }
    void TearDown() override {
        velko_configure(nullptr, nullptr);
        fs::remove_all(root);
    }
    void write(const std::string& rel, const std::string& text) {
        std::ofstream(root / rel) << text;
    }
    void temperature(int celsius) {
        write("class/hwmon/hwmon0/temp1_input", std::to_string(celsius * 1000) + "\n");
    }
    void battery(int percent) {
        registry->setServices(
            "AppleSmartBattery",
            {{{"BatteryInstalled", true}, {"CurrentCapacity", percent}, {"MaxCapacity", 100}}});
    }
};

TEST_F(MonitorCadence, BatteryEveryFifthTickSensorsEverySecond) {
    Monitor m;
    struct Tick {
        int percentIn, celsiusIn;       // what the machine shows before the tick
        double percentOut, celsiusOut;  // what the snapshot reports
    } ticks[] = {
        {50, 40, 50, 40},  // tick 0 reads everything
        {60, 45, 50, 40},  // tick 1 keeps both
        {60, 45, 50, 45},  // tick 2 reads the sensors only
        {70, 50, 50, 45},  // tick 3 keeps both
        {70, 50, 50, 50},  // tick 4: sensors
        {70, 55, 70, 50},  // tick 5: battery
    };
    int n = 0;
    for (const auto& t : ticks) {
        battery(t.percentIn);
        temperature(t.celsiusIn);
        auto s = m.sample(false);
        EXPECT_DOUBLE_EQ(s.battery.percent, t.percentOut) << "tick " << n;
        ASSERT_FALSE(s.sensors.sensors.empty()) << "tick " << n;
        EXPECT_DOUBLE_EQ(s.sensors.sensors.front().value, t.celsiusOut) << "tick " << n;
        ++n;
    }
    EXPECT_EQ(m.tick(), 6);
}

TEST_F(MonitorCadence, WithoutBatteryItIsAskedEveryTick) {
    registry->setServices("AppleSmartBattery", {});
    Monitor m;
    EXPECT_FALSE(m.sample(false).battery.present);
    battery(42);
    EXPECT_DOUBLE_EQ(m.sample(false).battery.percent, 42);  // tick 1, but nothing was present
}

TEST_F(MonitorCadence, SensorsOffGivesEmptyRecords) {
    Monitor m;
    m.setReadSensors(false);
    for (int i = 0; i < 3; ++i) {
        auto s = m.sample(false);
        EXPECT_TRUE(s.sensors.sensors.empty());
        EXPECT_TRUE(s.sensors.fans.empty());
        EXPECT_EQ(s.sensors.cpuTemp, 0);
    }
}

TEST_F(MonitorCadence, WarmSampleStartsCountingAgainAndReadsEverything) {
    Monitor m;
    double waited = 0;
    m.wait = [&](double s) { waited += s; };
    m.sample(false);
    battery(77);
    temperature(61);
    auto s = m.warmSample(false);
    EXPECT_EQ(waited, 1.0);
    EXPECT_EQ(m.tick(), 1);
    EXPECT_DOUBLE_EQ(s.battery.percent, 77);
    EXPECT_DOUBLE_EQ(s.sensors.sensors.front().value, 61);
}

TEST(Monitor, ProcessesAreKeptWhenNotAskedFor) {
    Monitor m;
    auto with = m.sample(true);
    ASSERT_GT(with.processCount, 0);
    EXPECT_EQ(static_cast<size_t>(with.processCount), m.processes().size());
    EXPECT_GE(with.threadCount, with.processCount);
    auto without = m.sample(false);
    EXPECT_EQ(without.apps, with.apps);
    EXPECT_EQ(without.processCount, with.processCount);
    EXPECT_EQ(without.threadCount, with.threadCount);
}

TEST(Monitor, ProcessCountMatchesTheProcessTable) {
    auto entries = [] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
        }
        return n;
    };
    // Processes come and go while the tick reads them (other tests run alongside): a
    // few, and a small share of a busy machine's, are allowed for, and a burst of
    // churn gets two more tries. A count that is wrong every time still fails.
    Monitor m;
    int64_t counted = 0;
    int before = 0, after = 0, slack = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        before = entries();
        counted = m.sample(true).processCount;
        after = entries();
        slack = 5 + std::max(before, after) / 50;
        if (counted >= std::min(before, after) - slack &&
            counted <= std::max(before, after) + slack)
            break;
    }
    EXPECT_GE(counted, std::min(before, after) - slack);
    EXPECT_LE(counted, std::max(before, after) + slack);
}

TEST(Monitor, HelperHookFollowsTheFlag) {
    Monitor m;
    EXPECT_FALSE(m.processReader().privilegedUsage);
    m.setUseHelper(true);
    EXPECT_TRUE(m.useHelper());
    EXPECT_TRUE(m.processReader().privilegedUsage);
    m.setUseHelper(false);
    EXPECT_FALSE(m.processReader().privilegedUsage);
}

TEST(Monitor, NetworkTrafficFromTheHelperWhenItAnswers) {
    const std::string path =
        (fs::temp_directory_path() / ("monitor-net-" + std::to_string(::getpid()))).string();
    nlohmann::json reply = {{"ok", true},
                            {"processes", {{{"pid", 42}, {"received", 1000}, {"sent", 7}}}},
                            {"cgroups", nlohmann::json::array()}};
    std::mutex lock;
    auto server =
        SocketServer::create(path, [&](const nlohmann::json&, int32_t, SocketServer::Reply r) {
            std::lock_guard guard(lock);
            r(reply);
        });
    ASSERT_TRUE(server->start());
    const std::string before = HelperClient::readerSocket();
    HelperClient::setReaderSocket(path);
    Monitor m;
    ASSERT_TRUE(m.processReader().netTraffic);
    const auto traffic = m.processReader().netTraffic({42});
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->source, "helper");
    EXPECT_EQ(traffic->bytes, (NetTopReader::Counters{{42, {1000, 7}}}));  // (in, out)
    {
        std::lock_guard guard(lock);
        reply = {{"ok", false}, {"error", "not root"}};
    }
    EXPECT_EQ(m.processReader().netTraffic({42}), std::nullopt);  // the reader's own sources then
    server->stop();
    HelperClient::setReaderSocket(before);
}

TEST(Monitor, GpuHookDoesNotOutliveTheMonitor) {
    // One process that used half a second of GPU time over one second, so the hook has
    // something to give while the Monitor lives.
    auto clock = std::make_shared<fakes::FakeClock>();
    auto registry = std::make_shared<fakes::FakeRegistry>();
    platform::ScopedSystem guard{[&](platform::System& s) {
        s.clock = clock;
        s.registry = registry;
    }};
    auto gpuTime = [&](uint64_t ns) {
        nlohmann::json client = {
            {"IOUserClientCreator", "pid 512, renderer"},
            {"AppUsage", nlohmann::json::array({{{"accumulatedGPUTime", ns}}})}};
        registry->setEntries("IOAccelerator", {{{{"model", "Test GPU"}}, {client}}});
    };
    ProcessReader::GpuHook hook;
    {
        Monitor m;
        gpuTime(0);
        m.sample(false);
        clock->advance(1);
        gpuTime(500'000'000);
        m.sample(false);
        hook = m.processReader().gpuPerProcess;
        ASSERT_TRUE(hook);
        EXPECT_DOUBLE_EQ(hook()[512], 50);
    }
    EXPECT_TRUE(hook().empty());
}

TEST(Monitor, PowerWithoutEnergyCountersIsInvalidAndZero) {
    // This machine's sysfs has no energy counters; a fixture-free check of the fallback.
    velko_configure("/nonexistent-sys", nullptr);
    Monitor m;
    auto s = m.sample(false);
    EXPECT_FALSE(s.power.valid);
    EXPECT_EQ(s.power.cpuW + s.power.gpuW + s.power.aneW + s.power.dramW, 0);
    EXPECT_EQ(s.neural.load, 0);
    EXPECT_EQ(s.neural.cores, 16);
    velko_configure(nullptr, nullptr);
}

}  // namespace
}  // namespace velko
