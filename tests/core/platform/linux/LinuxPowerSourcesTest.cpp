/*
 * Checks how the kernel's power-supply entries turn into battery figures, from raw text up to what
 * the battery reader reports. The first tests build supplies in memory or read them from fixture
 * trees, and compare the resulting JSON properties: charge in mAh, current in mA, times in
 * minutes. The later ones put a fixture's registry and power sources behind the platform system,
 * so that the reader's own conversions to amperes, watts and percent are covered too. The last
 * test compares the reader with the real machine and so has no fixed figures to expect.
 */
#include <gtest/gtest.h>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "platform/linux/LinuxPowerSources.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::platform::linux {
namespace {

using nlohmann::json;

// The trailing slash lets a scenario's name be appended directly.
const std::string kFixtures = std::string(VELKO_FIXTURES) + "/linux/";

// Redirects proc and sys to one fixture tree; the other HostPaths members keep their defaults.
HostPaths scenario(const std::string& name) {
    HostPaths p;
    p.proc = kFixtures + name + "/proc";
    p.sys = kFixtures + name + "/sys";
    return p;
}

// Takes the map by value so it can be moved into the supply. emplace does not overwrite, so a TYPE
// passed in by a test would win over "Battery".
PowerSupply battery(std::map<std::string, std::string, std::less<>> props) {
    props.emplace("TYPE", "Battery");
    return PowerSupply{"BAT0", std::move(props)};
}

TEST(LinuxPowerSources, UeventLinesBecomeProperties) {
    // Keys lose their POWER_SUPPLY_ prefix on the way in, so they are looked up by the short name.
    auto s = parsePowerSupplyUevent(
        "BAT0",
        "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_STATUS=Not charging\nDEVTYPE=x\n"
        "POWER_SUPPLY_MODEL_NAME=\nPOWER_SUPPLY_CAPACITY=80\n");
    EXPECT_EQ(s.text("STATUS"), "Not charging");
    EXPECT_EQ(s.integer("CAPACITY"), 80);
    // An empty value counts as absent, so callers need not test for empty strings.
    EXPECT_EQ(s.text("MODEL_NAME"), std::nullopt);
    // DEVTYPE has no POWER_SUPPLY_ prefix and is dropped.
    EXPECT_EQ(s.text("DEVTYPE"), std::nullopt);
    EXPECT_EQ(s.integer("STATUS"), std::nullopt);
}

// Drivers differ on whether a discharge current is negative. Charging and Discharging therefore
// set the sign whatever the file says, while under other statuses the sign is kept as read. Values
// go from µA to mA: 1500000 becomes 1500, and -1500 when discharging.
TEST(LinuxPowerSources, CurrentDirectionComesFromTheStatus) {
    struct Case {
        const char* status;
        const char* current;
        // Each row must hold a value, since the loop dereferences it without a test.
        std::optional<int64_t> ma;
    };
    const Case cases[] = {
        {"Discharging", "1500000", -1500},
        {"Discharging", "-1500000", -1500},
        {"Charging", "-900000", 900},
        {"Charging", "900000", 900},
        {"Full", "-2000", -2},
        {"Unknown", "3000", 3},
    };
    for (const auto& c : cases) {
        auto p =
            smartBatteryProperties(battery({{"STATUS", c.status}, {"CURRENT_NOW", c.current}}), {});
        // Stops before the lookup below: on a missing key, operator[] would insert a null and get
        // would throw.
        ASSERT_TRUE(p.contains("InstantAmperage")) << c.status << " " << c.current;
        EXPECT_EQ(p["InstantAmperage"].get<int64_t>(), *c.ma) << c.status << " " << c.current;
    }
}

// An adapter's ONLINE value outranks the battery status, which is consulted when no adapter is
// listed. The two functions differ in one case: without a system battery, onExternalPower is
// false, yet the providing source is still "AC Power".
TEST(LinuxPowerSources, ExternalPowerFromAdaptersOrTheBatteryStatus) {
    auto ac = [](const char* online) {
        return PowerSupply{"AC", {{"TYPE", "Mains"}, {"ONLINE", online}}};
    };
    auto bat = [](const char* status) { return battery({{"STATUS", status}}); };
    // The mouse is charging and the dock is online, so counting either would turn the discharging
    // laptop's answer to external power. Their Device scope is what excludes them.
    auto mouse =
        PowerSupply{"hid", {{"TYPE", "Battery"}, {"SCOPE", "Device"}, {"STATUS", "Charging"}}};
    auto dock = PowerSupply{"usb", {{"TYPE", "USB"}, {"SCOPE", "Device"}, {"ONLINE", "1"}}};
    struct Case {
        const char* what;
        std::vector<PowerSupply> all;
        bool external;
        const char* providing;
    };
    const std::vector<Case> cases = {
        {"adapter online", {bat("Discharging"), ac("1")}, true, "AC Power"},
        {"adapter offline beats a confused status",
         {bat("Not charging"), ac("0")},
         false,
         "Battery Power"},
        {"no adapter listed, charging", {bat("Charging")}, true, "AC Power"},
        {"no adapter listed, discharging", {bat("Discharging")}, false, "Battery Power"},
        {"a peripheral's battery and supply do not count",
         {bat("Discharging"), mouse, dock},
         false,
         "Battery Power"},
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
    // The indexing below relies on both the count and the order of the supplies.
    ASSERT_EQ(all.size(), 2u);
    const auto& bat = all[1];
    ASSERT_EQ(bat.name, "BAT0");
    auto p = smartBatteryProperties(bat, all);
    // Compares the whole object, so an extra key such as AvgTimeToFull or AdapterDetails would
    // fail too. The figures agree with each other: 3000 of 4100 mAh is 73 percent, and 3000 mAh at
    // 1500 mA lasts 120 minutes. Temperature is in hundredths of a degree and Voltage in mV.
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
    // The description carries a name of its own here, not the supply's directory name BAT0.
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
    // Dividing the figures above, (53.9 − 30.8) Wh at 25.2 W, would give 55 minutes, so this 90
    // does not come from that division.
    EXPECT_EQ(p["AvgTimeToFull"], 90);
    // A charging battery has a time to full and no time remaining; an unavailable temperature is
    // left out, not reported as zero.
    EXPECT_FALSE(p.contains("TimeRemaining"));
    EXPECT_FALSE(p.contains("Temperature"));
    EXPECT_EQ(p["ExternalConnected"], true);
    EXPECT_EQ(p["IsCharging"], true);
    EXPECT_EQ(p["AdapterDetails"], (json{{"Watts", 65}}));
    // A health text other than "Good" is passed on as it is.
    EXPECT_EQ(powerSourceDescription(all[0], all)["BatteryHealth"], "Overheat");
}

TEST(LinuxPowerSources, EnergyWithoutAnyVoltageGivesNoCapacity) {
    // Wh become mAh by dividing by a voltage. With none given the capacity key is left out, while
    // the facts that rest on the status alone are still reported.
    auto full = battery({{"ENERGY_FULL", "50000000"}, {"STATUS", "Full"}});
    auto p = smartBatteryProperties(full, {full});
    EXPECT_FALSE(p.contains("AppleRawMaxCapacity"));
    EXPECT_EQ(p["FullyCharged"], true);
    // The list holds no adapter, so this follows from the "Full" status.
    EXPECT_EQ(p["ExternalConnected"], true);
    // A health of "Unknown" says nothing, so the key is omitted.
    auto unknown = powerSourceDescription(battery({{"HEALTH", "Unknown"}}), {});
    EXPECT_FALSE(unknown.contains("BatteryHealth"));
}

TEST(LinuxPowerSources, TimesComeFromTheBatterysOwnUnits) {
    struct Case {
        const char* what;
        std::map<std::string, std::string, std::less<>> props;
        const char* key;
        int64_t minutes;
    };
    // A rate in watts can be built from current and voltage: 1 A at 12 V is 12 W, so 24 Wh last
    // 120 minutes. The charge rows need no voltage: (4.8 − 4.08) Ah at 1.2 A is 36 minutes. In the
    // last row the division would give 60 minutes, but the driver's 5400 seconds take precedence
    // and give 90.
    const std::vector<Case> cases = {
        // µWh ÷ µW: mixing in the design voltage (11.52 V) and the live one (12.38 V) gave 193.
        {"energy, discharging",
         {{"STATUS", "Discharging"},
          {"ENERGY_NOW", "36000000"},
          {"POWER_NOW", "12000000"},
          {"VOLTAGE_MIN_DESIGN", "11520000"},
          {"VOLTAGE_NOW", "12380000"}},
         "TimeRemaining",
         180},
        {"energy, charging: (full − now) ÷ rate",
         {{"STATUS", "Charging"},
          {"ENERGY_FULL", "51300000"},
          {"ENERGY_NOW", "36000000"},
          {"POWER_NOW", "15300000"},
          {"VOLTAGE_MIN_DESIGN", "11520000"}},
         "AvgTimeToFull",
         60},
        {"energy with only current and voltage",
         {{"STATUS", "Discharging"},
          {"ENERGY_NOW", "24000000"},
          {"CURRENT_NOW", "1000000"},
          {"VOLTAGE_NOW", "12000000"}},
         "TimeRemaining",
         120},
        {"charge, discharging",
         {{"STATUS", "Discharging"}, {"CHARGE_NOW", "3000000"}, {"CURRENT_NOW", "1500000"}},
         "TimeRemaining",
         120},
        {"charge, charging",
         {{"STATUS", "Charging"},
          {"CHARGE_FULL", "4800000"},
          {"CHARGE_NOW", "4080000"},
          {"CURRENT_NOW", "1200000"}},
         "AvgTimeToFull",
         36},
        {"the driver's own estimate wins",
         {{"STATUS", "Charging"},
          {"ENERGY_FULL", "51300000"},
          {"ENERGY_NOW", "36000000"},
          {"POWER_NOW", "15300000"},
          {"TIME_TO_FULL_NOW", "5400"}},
         "AvgTimeToFull",
         90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = smartBatteryProperties(battery(c.props), {});
        ASSERT_TRUE(p.contains(c.key)) << p.dump();
        EXPECT_EQ(p[c.key].get<int64_t>(), c.minutes);
    }
}

// No row may yield a time or a cycle count. A capacity or a percentage may be missing, but if
// present it must lie in its range, so the test accepts both dropping and clamping a bad value.
TEST(LinuxPowerSources, DamagedFiguresGiveUnknownNeverAbsurd) {
    struct Case {
        const char* what;
        std::map<std::string, std::string, std::less<>> props;
    };
    const std::vector<Case> cases = {
        {"negative energy",
         {{"STATUS", "Discharging"},
          {"ENERGY_FULL", "50000000"},
          {"ENERGY_NOW", "-5000"},
          {"POWER_NOW", "10000000"},
          {"VOLTAGE_MIN_DESIGN", "12000000"}}},
        {"energy_now above energy_full",
         {{"STATUS", "Charging"},
          {"ENERGY_FULL", "50000000"},
          {"ENERGY_NOW", "60000000"},
          {"POWER_NOW", "10000000"},
          {"VOLTAGE_MIN_DESIGN", "12000000"}}},
        {"zero power",
         {{"STATUS", "Discharging"},
          {"ENERGY_FULL", "50000000"},
          {"ENERGY_NOW", "25000000"},
          {"POWER_NOW", "0"},
          {"VOLTAGE_MIN_DESIGN", "12000000"}}},
        {"empty status",
         {{"STATUS", ""},
          {"ENERGY_FULL", "50000000"},
          {"ENERGY_NOW", "25000000"},
          {"POWER_NOW", "10000000"},
          {"VOLTAGE_MIN_DESIGN", "12000000"}}},
        {"percent above 100", {{"STATUS", "Full"}, {"CAPACITY", "104"}}},
        {"negative percent and cycles",
         {{"STATUS", "Discharging"}, {"CAPACITY", "-3"}, {"CYCLE_COUNT", "-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = battery(c.props);
        auto p = smartBatteryProperties(b, {b});
        EXPECT_FALSE(p.contains("TimeRemaining")) << p.dump();
        EXPECT_FALSE(p.contains("AvgTimeToFull")) << p.dump();
        EXPECT_FALSE(p.contains("CycleCount")) << p.dump();
        if (p.contains("AppleRawCurrentCapacity")) {
            EXPECT_GE(p["AppleRawCurrentCapacity"].get<int64_t>(), 0);
        }
        // MaxCapacity has to accompany CurrentCapacity, because the upper bound is read from it.
        if (p.contains("CurrentCapacity")) {
            EXPECT_GE(p["CurrentCapacity"].get<int64_t>(), 0);
            EXPECT_LE(p["CurrentCapacity"].get<int64_t>(), p["MaxCapacity"].get<int64_t>());
        }
    }
}

// Reads a tree whose supplies have no uevent file, so the same properties have to come from the
// single attribute files.
TEST(LinuxPowerSources, AttributeFilesStandInForAMissingUevent) {
    auto all = readPowerSupplies(scenario("power-supply-no-uevent").sys);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(isExternalSupply(all[0]));
    EXPECT_TRUE(onExternalPower(all));
    ASSERT_TRUE(isSystemBattery(all[1]));
    auto p = smartBatteryProperties(all[1], all);
    EXPECT_EQ(p["IsCharging"], true);
    EXPECT_EQ(p["CurrentCapacity"], 50);
    EXPECT_EQ(p["CycleCount"], 12);
    // (48 − 24) Wh at 16 W.
    EXPECT_EQ(p["AvgTimeToFull"], 90);
    EXPECT_EQ(powerSourceDescription(all[1], all)["Name"], "DELL M59JH");
}

TEST(LinuxPowerSources, TwoBatteriesAreOnePackWithTheirOwnFigures) {
    auto all = readPowerSupplies(scenario("thinkpad-two-batteries").sys);
    // Merges the system batteries into one set of properties and lists each one's own under
    // "Batteries".
    auto p = machineBatteryProperties(all);
    // BAT1 discharges while BAT0 waits: the pack discharges.
    EXPECT_EQ(p["IsCharging"], false);
    EXPECT_EQ(p["ExternalConnected"], false);
    // (19 + 28.5) Wh at 9.5 W.
    EXPECT_EQ(p["TimeRemaining"], 300);
    EXPECT_EQ(p["CycleCount"], 412);
    // Percent from the summed capacities: 47.5 of 85 Wh.
    EXPECT_NEAR(p["CurrentCapacity"].get<double>() / p["MaxCapacity"].get<double>() * 100, 55.9,
                0.05);
    ASSERT_EQ(p["Batteries"].size(), 2u);
    EXPECT_EQ(p["Batteries"][0]["Name"], "BAT0");
    EXPECT_EQ(p["Batteries"][0]["CurrentCapacity"], 94);
    // BAT0 is idle, so it has no time of its own even though the pack has one.
    EXPECT_FALSE(p["Batteries"][0].contains("TimeRemaining"));
    EXPECT_EQ(p["Batteries"][1]["Name"], "BAT1");
    // BAT1 alone: 28.5 Wh at 9.5 W is 180 minutes. The pack's 300 also counts the 19 Wh waiting in
    // BAT0.
    EXPECT_EQ(p["Batteries"][1]["TimeRemaining"], 180);

    // Charging from either: one battery charging makes the pack charge.
    auto a = battery({{"STATUS", "Charging"},
                      {"ENERGY_FULL", "20000000"},
                      {"ENERGY_NOW", "10000000"},
                      {"POWER_NOW", "20000000"},
                      {"VOLTAGE_MIN_DESIGN", "11000000"}});
    auto b = battery({{"STATUS", "Full"},
                      {"ENERGY_FULL", "40000000"},
                      {"ENERGY_NOW", "40000000"},
                      {"POWER_NOW", "0"},
                      {"VOLTAGE_MIN_DESIGN", "11000000"}});
    // The sums are 50 of 60 Wh at 20 W; the full battery adds no rate and nothing left to fill.
    // combinedBattery is given pointers, so both batteries must be alive during the call.
    auto pack = smartBatteryProperties(combinedBattery({&a, &b}), {a, b});
    EXPECT_EQ(pack["IsCharging"], true);
    EXPECT_EQ(pack["AvgTimeToFull"], 30);  // 10 Wh to go at 20 W
    // Without a battery the result is a JSON null, not an empty object.
    EXPECT_TRUE(machineBatteryProperties({}).is_null());
}

// The battery reader over the Linux answers of each scenario.
struct BatteryOnLinux : ::testing::Test {
    // Builds the Linux host for a scenario, puts its registry and power sources in place and reads
    // once. The guard has to stay in scope until read() has returned, since the reader takes its
    // data through the platform system.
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
    // Power is positive although the current is negative: 12.6 V times 1.5 A.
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
    // Health is computed from the whole mAh figures, not from the Wh values behind them.
    EXPECT_NEAR(b.health, 3500.0 / 3701 * 100, 1e-9);
    // While charging, this field holds the time to full.
    EXPECT_EQ(b.timeRemaining, 90);
    EXPECT_EQ(b.adapterWatts, 65);
    EXPECT_NEAR(b.powerW, 16.8 * 1.5, 1e-9);
    EXPECT_EQ(b.condition, "Overheat");
}

TEST_F(BatteryOnLinux, EnergyBatteryDischarging) {
    auto b = readScenario("laptop-energy-battery");
    EXPECT_EQ(b.timeRemaining, 180);
    EXPECT_DOUBLE_EQ(b.percent, 70);
    EXPECT_NEAR(b.health, 89.97, 0.05);
    // A single battery is listed as well, so users of the list need no special case.
    ASSERT_EQ(b.batteries.size(), 1u);
    EXPECT_EQ(b.batteries[0].name, "BAT0");
}

TEST_F(BatteryOnLinux, ThinkPadWithTwoBatteries) {
    auto b = readScenario("thinkpad-two-batteries");
    EXPECT_TRUE(b.present);
    EXPECT_FALSE(b.isCharging);
    EXPECT_NEAR(b.percent, 55.9, 0.05);
    EXPECT_EQ(b.timeRemaining, 300);
    EXPECT_NEAR(b.powerW, 9.5, 0.05);
    ASSERT_EQ(b.batteries.size(), 2u);
    EXPECT_DOUBLE_EQ(b.batteries[0].percent, 94);
    // -1 means that no time is known; BAT0 is idle.
    EXPECT_EQ(b.batteries[0].timeRemaining, -1);
    EXPECT_DOUBLE_EQ(b.batteries[1].percent, 43);
    EXPECT_EQ(b.batteries[1].timeRemaining, 180);
}

// A peripheral's battery does not make the machine a battery machine. The reader then gives
// neutral values: full health, "Normal" and no time.
TEST_F(BatteryOnLinux, DesktopWithOnlyAMouseBattery) {
    auto b = readScenario("desktop-no-battery");
    EXPECT_FALSE(b.present);
    EXPECT_DOUBLE_EQ(b.health, 100);
    EXPECT_EQ(b.condition, "Normal");
    EXPECT_EQ(b.timeRemaining, -1);
}

TEST(LinuxPowerSourcesLive, ThisMachinesBattery) {
    bool hasBattery = false;
    // Peripheral batteries are filtered out here as well, or a wireless mouse on a desktop would
    // make the expectation wrong.
    for (const auto& s : readPowerSupplies("/sys")) hasBattery = hasBattery || isSystemBattery(s);
    auto b = BatteryReader().read();
    EXPECT_EQ(b.present, hasBattery);
    // With a battery the figures depend on the machine, so just its presence is compared.
    if (!hasBattery) {
        EXPECT_DOUBLE_EQ(b.health, 100);
        EXPECT_EQ(b.condition, "Normal");
        EXPECT_EQ(b.timeRemaining, -1);
    }
}

}  // namespace
}  // namespace velko::platform::linux
