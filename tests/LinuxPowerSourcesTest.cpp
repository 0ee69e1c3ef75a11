#include <gtest/gtest.h>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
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

PowerSupply battery(std::map<std::string, std::string, std::less<>> props) {
    props.emplace("TYPE", "Battery");
    return PowerSupply{"BAT0", std::move(props)};
}

TEST(LinuxPowerSources, UeventLinesBecomeProperties) {
    auto s = parsePowerSupplyUevent("BAT0", "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_STATUS=Not charging\nDEVTYPE=x\n"
                                            "POWER_SUPPLY_MODEL_NAME=\nPOWER_SUPPLY_CAPACITY=80\n");
    EXPECT_EQ(s.text("STATUS"), "Not charging");
    EXPECT_EQ(s.integer("CAPACITY"), 80);
    EXPECT_EQ(s.text("MODEL_NAME"), std::nullopt);
    EXPECT_EQ(s.text("DEVTYPE"), std::nullopt);
    EXPECT_EQ(s.integer("STATUS"), std::nullopt);
}

TEST(LinuxPowerSources, CurrentDirectionComesFromTheStatus) {
    struct Case {
        const char* status;
        const char* current;
        std::optional<int64_t> ma;
    };
    const Case cases[] = {
        {"Discharging", "1500000", -1500}, {"Discharging", "-1500000", -1500}, {"Charging", "-900000", 900},
        {"Charging", "900000", 900},       {"Full", "-2000", -2},              {"Unknown", "3000", 3},
    };
    for (const auto& c : cases) {
        auto p = smartBatteryProperties(battery({{"STATUS", c.status}, {"CURRENT_NOW", c.current}}), {});
        ASSERT_TRUE(p.contains("InstantAmperage")) << c.status << " " << c.current;
        EXPECT_EQ(p["InstantAmperage"].get<int64_t>(), *c.ma) << c.status << " " << c.current;
    }
}

TEST(LinuxPowerSources, ExternalPowerFromAdaptersOrTheBatteryStatus) {
    auto ac = [](const char* online) { return PowerSupply{"AC", {{"TYPE", "Mains"}, {"ONLINE", online}}}; };
    auto bat = [](const char* status) { return battery({{"STATUS", status}}); };
    auto mouse = PowerSupply{"hid", {{"TYPE", "Battery"}, {"SCOPE", "Device"}, {"STATUS", "Charging"}}};
    auto dock = PowerSupply{"usb", {{"TYPE", "USB"}, {"SCOPE", "Device"}, {"ONLINE", "1"}}};
    struct Case {
        const char* what;
        std::vector<PowerSupply> all;
        bool external;
        const char* providing;
    };
    const std::vector<Case> cases = {
        {"adapter online", {bat("Discharging"), ac("1")}, true, "AC Power"},
        {"adapter offline beats a confused status", {bat("Not charging"), ac("0")}, false, "Battery Power"},
        {"no adapter listed, charging", {bat("Charging")}, true, "AC Power"},
        {"no adapter listed, discharging", {bat("Discharging")}, false, "Battery Power"},
        {"a peripheral's battery and supply do not count", {bat("Discharging"), mouse, dock}, false, "Battery Power"},
        {"no battery at all", {mouse}, false, "AC Power"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(onExternalPower(c.all), c.external);
        EXPECT_EQ(providingSourceOf(c.all), c.providing);
    }
}

TEST(LinuxPowerSources, DischargingLaptopWithChargeUnits) {
    auto all = readPowerSupplies(scenario("laptop-discharging").sys);
    ASSERT_EQ(all.size(), 2u);
    const auto& bat = all[1];
    ASSERT_EQ(bat.name, "BAT0");
    auto p = smartBatteryProperties(bat, all);
    EXPECT_EQ(p, (json{{"BatteryInstalled", true},
                       {"IsCharging", false},
                       {"FullyCharged", false},
                       {"ExternalConnected", false},
                       {"CycleCount", 312},
                       {"DesignCapacity", 5000},
                       {"AppleRawMaxCapacity", 4100},
                       {"AppleRawCurrentCapacity", 3000},
                       {"CurrentCapacity", 73},
                       {"MaxCapacity", 100},
                       {"Temperature", 3050},
                       {"Voltage", 12600},
                       {"InstantAmperage", -1500},
                       {"TimeRemaining", 120}}));
    auto d = powerSourceDescription(bat, all);
    EXPECT_EQ(d["BatteryHealth"], "Good");
    EXPECT_EQ(d["Power Source State"], "Battery Power");
    EXPECT_EQ(d["Name"], "5B10W13930");
}

TEST(LinuxPowerSources, ChargingLaptopWithEnergyUnitsAndAUSBCAdapter) {
    auto all = readPowerSupplies(scenario("laptop-charging-energy-units").sys);
    ASSERT_EQ(all.size(), 2u);
    auto p = smartBatteryProperties(all[0], all);
    // µWh through the 15.4 V design voltage: 57 Wh → 3701 mAh, 53.9 Wh → 3500, 30.8 Wh → 2000.
    EXPECT_EQ(p["DesignCapacity"], 3701);
    EXPECT_EQ(p["AppleRawMaxCapacity"], 3500);
    EXPECT_EQ(p["AppleRawCurrentCapacity"], 2000);
    // 25.2 W at 16.8 V.
    EXPECT_EQ(p["InstantAmperage"], 1500);
    EXPECT_EQ(p["AvgTimeToFull"], 90);
    EXPECT_FALSE(p.contains("TimeRemaining"));
    EXPECT_FALSE(p.contains("Temperature"));
    EXPECT_EQ(p["ExternalConnected"], true);
    EXPECT_EQ(p["IsCharging"], true);
    EXPECT_EQ(p["AdapterDetails"], (json{{"Watts", 65}}));
    EXPECT_EQ(powerSourceDescription(all[0], all)["BatteryHealth"], "Overheat");
}

TEST(LinuxPowerSources, EnergyWithoutAnyVoltageGivesNoCapacity) {
    auto full = battery({{"ENERGY_FULL", "50000000"}, {"STATUS", "Full"}});
    auto p = smartBatteryProperties(full, {full});
    EXPECT_FALSE(p.contains("AppleRawMaxCapacity"));
    EXPECT_EQ(p["FullyCharged"], true);
    EXPECT_EQ(p["ExternalConnected"], true);
    auto unknown = powerSourceDescription(battery({{"HEALTH", "Unknown"}}), {});
    EXPECT_FALSE(unknown.contains("BatteryHealth"));
}

// The battery reader over the Linux answers of each scenario.
struct BatteryOnLinux : ::testing::Test {
    BatteryStats readScenario(const std::string& name) {
        auto host = makeHostSystem(scenario(name));
        platform::ScopedSystem guard{[&](platform::System& s) {
            s.registry = host.registry;
            s.powerSources = host.powerSources;
        }};
        return BatteryReader().read();
    }
};

TEST_F(BatteryOnLinux, Discharging) {
    auto b = readScenario("laptop-discharging");
    EXPECT_TRUE(b.present);
    EXPECT_DOUBLE_EQ(b.percent, 73);
    EXPECT_FALSE(b.isCharging);
    EXPECT_FALSE(b.isPluggedIn);
    EXPECT_DOUBLE_EQ(b.health, 82);
    EXPECT_DOUBLE_EQ(b.temperature, 30.5);
    EXPECT_DOUBLE_EQ(b.amperage, -1.5);
    EXPECT_NEAR(b.powerW, 18.9, 1e-9);
    EXPECT_EQ(b.timeRemaining, 120);
    EXPECT_EQ(b.cycleCount, 312);
    EXPECT_EQ(b.condition, "Normal");
}

TEST_F(BatteryOnLinux, ChargingWithEnergyUnits) {
    auto b = readScenario("laptop-charging-energy-units");
    EXPECT_TRUE(b.isCharging);
    EXPECT_TRUE(b.isPluggedIn);
    EXPECT_DOUBLE_EQ(b.percent, 57);
    EXPECT_NEAR(b.health, 3500.0 / 3701 * 100, 1e-9);
    EXPECT_EQ(b.timeRemaining, 90);
    EXPECT_EQ(b.adapterWatts, 65);
    EXPECT_NEAR(b.powerW, 16.8 * 1.5, 1e-9);
    EXPECT_EQ(b.condition, "Overheat");
}

TEST_F(BatteryOnLinux, DesktopWithOnlyAMouseBattery) {
    auto b = readScenario("desktop-no-battery");
    EXPECT_FALSE(b.present);
    EXPECT_DOUBLE_EQ(b.health, 100);
    EXPECT_EQ(b.condition, "Normal");
    EXPECT_EQ(b.timeRemaining, -1);
}

TEST(LinuxPowerSourcesLive, ThisMachinesBattery) {
    bool hasBattery = false;
    for (const auto& s : readPowerSupplies("/sys")) hasBattery = hasBattery || isSystemBattery(s);
    auto b = BatteryReader().read();
    EXPECT_EQ(b.present, hasBattery);
    if (!hasBattery) {
        EXPECT_DOUBLE_EQ(b.health, 100);
        EXPECT_EQ(b.condition, "Normal");
        EXPECT_EQ(b.timeRemaining, -1);
    }
}

}  // namespace
}  // namespace velko::platform::linux
