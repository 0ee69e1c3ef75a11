// Energy counters of the hardware layer: the channel sum, the meter's
// interval rules over RAPL fixture trees, and the responsible-process lookup.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/cvelko/energy_channels.hpp"
#include "../src/cvelko/energy_meter.hpp"
#include "../src/cvelko/rapl_source.hpp"
#include "cvelko/velko.h"

namespace {

namespace fs = std::filesystem;
using cvelko::EnergyChannel;
using cvelko::sumEnergyChannels;

EnergyChannel energy(const char* name, std::int64_t value, std::optional<std::string> unit = "nJ") {
    return {"Energy Model", name, std::move(unit), value, {}};
}

// ---- channel sum ----

TEST(CvelkoEnergyChannels, EnergyOverTheIntervalIsMilliwatts) {
    const PowerSample s = sumEnergyChannels({energy("CPU Energy", 2'000'000'000)}, 2.0);
    EXPECT_EQ(s.cpu, 1000.0);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.gpuBusy, -1);
}

TEST(CvelkoEnergyChannels, UnitsConvertToMillijoules) {
    struct Case {
        std::optional<std::string> unit;
        double expectedMilliwatts;
    };
    const Case cases[] = {
        {"nJ", 3.0},         {"uJ", 3000.0}, {"mJ", 3'000'000.0},
        {std::nullopt, 3.0}, {"W", 3.0},     {"", 3.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sumEnergyChannels({energy("GPU Energy", 3'000'000, c.unit)}, 1.0).gpu,
                  c.expectedMilliwatts)
            << c.unit.value_or("(none)");
    }
}

TEST(CvelkoEnergyChannels, ChannelsAddToTheirPartByName) {
    const std::vector<EnergyChannel> channels = {
        energy("CPU Energy", 1'000'000),
        energy("CPU Energy", 2'000'000),         // a second cluster adds up
        energy("CPU Energy Extra", 50'000'000),  // exact names only
        energy("GPU Energy", 4'000'000),
        energy("ANE0", 5'000'000),
        energy("DRAM0", 6'000'000),
        energy("DRAM1", 1'000'000),
        energy("EACC_CPU", 70'000'000),
        {"Energy Model", std::nullopt, "nJ", 80'000'000, {}},
        {std::nullopt, "CPU Energy", "nJ", 80'000'000, {}},
        {"Energy Model Extra", "CPU Energy", "nJ", 80'000'000, {}},
    };
    const PowerSample s = sumEnergyChannels(channels, 1.0);
    EXPECT_EQ(s.cpu, 3.0);
    EXPECT_EQ(s.gpu, 4.0);
    EXPECT_EQ(s.ane, 5.0);
    EXPECT_EQ(s.dram, 7.0);
}

TEST(CvelkoEnergyChannels, GpuBusyIsTheShareOfActiveStates) {
    struct Case {
        std::vector<EnergyChannel> channels;
        double expected;
    };
    const Case cases[] = {
        {{{"GPU Stats", "GPUPH", std::nullopt, 0, {{"OFF", 50}, {"IDLE", 25}, {"P3", 25}}}}, 0.25},
        {{{"GPU Stats", "GPUPH", std::nullopt, 0, {{"DOWN", 30}, {"P1", 10}, {"P2", 20}}}}, 0.5},
        {{{"GPU Stats", "GPUPH", std::nullopt, 0, {{"OFF", 0}, {"P1", 0}}}}, -1},
        {{{"GPU Stats", "GPUPH", std::nullopt, 0, {}}}, -1},
        {{{"GPU Stats", "GPU_OTHER", std::nullopt, 0, {{"P1", 10}}}}, -1},
        {{{"GPU Stats", "GPUPH", std::nullopt, 0, {{"P1", 30}, {"IDLE", 70}}},
          {"GPU Stats", "GPUPH", std::nullopt, 0, {{"P1", 10}, {"IDLE", 90}}}},
         0.2},
        {{}, -1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_DOUBLE_EQ(sumEnergyChannels(cases[i].channels, 1.0).gpuBusy, cases[i].expected)
            << "case " << i;
}

TEST(CvelkoEnergyCounter, WrapsAroundItsRange) {
    EXPECT_EQ(cvelko::counterDelta(100, 350, 1000), 250u);
    EXPECT_EQ(cvelko::counterDelta(900, 100, 1000), 200u);
    EXPECT_EQ(cvelko::counterDelta(900, 100, 0), 0u);      // backwards without a known range
    EXPECT_EQ(cvelko::counterDelta(1500, 100, 1000), 0u);  // not a reading of this counter
}

// ---- the meter over a RAPL tree ----

class CvelkoEnergyMeter : public ::testing::Test {
protected:
    CvelkoEnergyMeter() {
        std::string pattern = (fs::temp_directory_path() / "cvelko-rapl-XXXXXX").string();
        root = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~CvelkoEnergyMeter() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void useFixture(const char* scenario) {
        fs::copy(std::string(VELKO_FIXTURES) + "/linux/" + scenario + "/sys", root,
                 fs::copy_options::recursive);
    }

    void set(const std::string& zone, std::uint64_t microjoules) {
        std::ofstream(root / "class/powercap" / zone / "energy_uj") << microjoules << "\n";
    }

    cvelko::EnergyMeter meter() {
        return cvelko::EnergyMeter(std::make_unique<cvelko::RaplSource>(root.string()),
                                   [this] { return now; });
    }

    fs::path root;
    double now = 1000.0;
};

TEST_F(CvelkoEnergyMeter, CoreUncoreAndDramBecomeCpuGpuAndMemory) {
    useFixture("rapl-intel-laptop");
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    EXPECT_EQ(m.open(), 0);

    now += 0.03;  // too close to the baseline: it only moves the baseline
    const PowerSample first = m.read();
    EXPECT_EQ(first.valid, 0);
    EXPECT_EQ(first.cpu, 0);
    EXPECT_EQ(first.gpuBusy, 0);

    set("intel-rapl:0",
        50'000'000 + 5'000'000);  // the package is not the CPU when a core zone exists
    set("intel-rapl:0:0", 20'000'000 + 2'000'000);
    set("intel-rapl:0:1", 3'000'000 + 500'000);
    set("intel-rapl:0:2", 7'000'000 + 300'000);
    set("intel-rapl:1", 90'000'000 + 9'000'000);       // platform total: not a part
    set("intel-rapl-mmio:0", 50'000'000 + 7'000'000);  // the package again, through MMIO
    now += 2.0;
    const PowerSample s = m.read();
    EXPECT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 1000.0, 1e-6);
    EXPECT_NEAR(s.gpu, 250.0, 1e-6);
    EXPECT_NEAR(s.dram, 150.0, 1e-6);
    EXPECT_EQ(s.ane, 0);
    EXPECT_DOUBLE_EQ(s.gpuBusy, 0.30);
}

TEST_F(CvelkoEnergyMeter, APackageWithoutCoreZoneIsTheCpu) {
    useFixture("rapl-amd-desktop");
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    set("intel-rapl:0", 123'456'789 + 30'000'000);
    now += 1.5;
    const PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 20'000.0, 1e-6);
    EXPECT_EQ(s.gpu, 0);
    EXPECT_EQ(s.gpuBusy, -1);  // the card reports no busy figure
}

TEST_F(CvelkoEnergyMeter, ADiscreteCardsOwnPowerIsTheGpusAndAnApusIsNot) {
    // A Ryzen desktop: the package zone, the APU's graphics (whose power1_average is
    // the whole chip's, CPU included) and a Radeon card with its own average power.
    useFixture("rapl-ryzen-radeon");
    const fs::path card = root / "class/drm/card1/device";
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    set("intel-rapl:0", 123'456'789 + 30'000'000);
    now += 2.0;
    PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 15'000.0, 1e-6);
    EXPECT_NEAR(s.gpu, 45'000.0, 1e-6);  // 45 W over the interval; the APU's 9 W not added
    EXPECT_NEAR(s.seconds, 2.0, 1e-9);

    // Asleep: no power, and the card is not asked.
    std::ofstream(card / "power/runtime_status") << "suspended\n";
    std::ofstream(card / "hwmon/hwmon4/power1_average") << "60000000\n";
    now += 1.0;
    s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_EQ(s.gpu, 0);

    std::ofstream(card / "power/runtime_status") << "active\n";
    std::ofstream(card / "hwmon/hwmon4/power1_average") << "30000000\n";
    now += 0.5;
    EXPECT_NEAR(m.read().gpu, 30'000.0, 1e-6);

    // A card alone, without a RAPL zone, is no reading of the machine.
    fs::remove_all(root / "class/powercap");
    auto alone = meter();
    EXPECT_EQ(alone.open(), -1);
}

TEST_F(CvelkoEnergyMeter, ACardsEnergyCounterIsFollowedLikeAZone) {
    // An Intel discrete card counts its energy itself (energy1_input, microjoules).
    useFixture("rapl-intel-laptop");
    const fs::path hwmon = root / "class/drm/card1/device/hwmon/hwmon5";
    fs::create_directories(hwmon);
    std::ofstream(hwmon / "name") << "xe\n";
    std::ofstream(hwmon / "energy1_input") << "5000000\n";
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    set("intel-rapl:0:1", 3'000'000 + 500'000);             // the integrated GPU: 0.5 J
    std::ofstream(hwmon / "energy1_input") << "9000000\n";  // the card: 4 J
    now += 2.0;
    const PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.gpu, 2250.0, 1e-6);
}

TEST_F(CvelkoEnergyMeter, ACounterWrapIsNotANegativeReading) {
    useFixture("rapl-intel-laptop");
    const std::uint64_t range = 262'143'328'850;
    set("intel-rapl:0:0", range - 1'000'000);
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    set("intel-rapl:0:0", 1'000'000);
    now += 2.0;
    const PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 1000.0, 1e-6);
}

TEST_F(CvelkoEnergyMeter, ReadsAtMost50msApartYieldNothing) {
    useFixture("rapl-intel-laptop");
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    set("intel-rapl:0:0", 20'000'000 + 1'000);
    now += 0.04;
    EXPECT_EQ(m.read().valid, 0);
    // The baseline moved to the last read: only what came after it counts.
    set("intel-rapl:0:0", 20'000'000 + 1'000 + 60);
    now += 0.06;
    const PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 1.0, 1e-5);  // a float field: about 7 significant digits
}

TEST_F(CvelkoEnergyMeter, AFailedSampleKeepsTheBaseline) {
    useFixture("rapl-intel-laptop");
    auto m = meter();
    ASSERT_EQ(m.open(), 0);
    const fs::path powercap = root / "class/powercap";
    fs::rename(powercap, root / "class/powercap-away");
    now += 1.0;
    EXPECT_EQ(m.read().valid, 0);
    fs::rename(root / "class/powercap-away", powercap);
    set("intel-rapl:0:0", 20'000'000 + 4'000'000);
    now += 1.0;
    const PowerSample s = m.read();
    ASSERT_EQ(s.valid, 1);
    EXPECT_NEAR(s.cpu, 2000.0, 1e-6);  // 4 J over the 2 s since the baseline
}

TEST_F(CvelkoEnergyMeter, WithoutReadableCountersOpenFailsAndIsRetried) {
    auto m = meter();
    EXPECT_EQ(m.open(), -1);
    const PowerSample none = m.read();
    EXPECT_EQ(none.valid, 0);
    EXPECT_EQ(none.cpu, 0);
    EXPECT_EQ(none.gpuBusy, 0);

    // A zone without its counter file (as when energy_uj is root-only) is not followed.
    fs::create_directories(root / "class/powercap/intel-rapl:0");
    std::ofstream(root / "class/powercap/intel-rapl:0/name") << "package-0\n";
    EXPECT_EQ(m.open(), -1);

    set("intel-rapl:0", 1000);
    EXPECT_EQ(m.read().valid, 0);  // opens now, and the first read only sets the baseline
    set("intel-rapl:0", 2000);
    now += 1.0;
    EXPECT_EQ(m.read().valid, 1);
}

// ---- the public functions ----

TEST(CvelkoPower, PublicFunctionsFollowTheConfiguredTree) {
    velko_configure((std::string(VELKO_FIXTURES) + "/linux/rapl-intel-laptop/sys").c_str(),
                    nullptr);
    EXPECT_EQ(velko_power_open(), 0);
    EXPECT_EQ(velko_power_read().valid, 0);  // right after opening
    velko_configure((std::string(VELKO_FIXTURES) + "/linux/hwmon-intel-laptop/sys").c_str(),
                    nullptr);
    EXPECT_EQ(velko_power_open(), -1);
    const PowerSample none = velko_power_read();
    EXPECT_EQ(none.valid, 0);
    EXPECT_EQ(none.cpu + none.gpu + none.ane + none.dram + none.gpuBusy, 0);
    velko_configure(nullptr, nullptr);
}

TEST(CvelkoResponsiblePid, LinuxKnowsNoResponsibleProcess) {
    for (pid_t pid : {::getpid(), ::getppid(), pid_t{1}, pid_t{0}, pid_t{-5}})
        EXPECT_EQ(velko_responsible_pid(pid), -1);
}

}  // namespace
