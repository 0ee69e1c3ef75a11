#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChargeControl.hpp"
#include "fakes/FakeSmc.hpp"
#include "velko/Json.hpp"

namespace velko::helper {
namespace {

namespace fs = std::filesystem;
using Bytes = fakes::FakeSmc::Bytes;
using nlohmann::json;

const Bytes paused4{1, 0, 0, 0}, charging4{0, 0, 0, 0};

class ChargeControlTest : public testing::Test {
protected:
    ChargeControlTest() {
        std::string pattern = (fs::temp_directory_path() / "velko-charge-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        file = dir + "/charge.json";
        // A current machine: CHTE, CHIE and the MagSafe light.
        smc->add("CHTE", "ui32", {0, 0, 0, 0});
        smc->add("CHIE", "hex_", {0});
        smc->add("ACLC", "ui8 ", {0});
        battery.present = true;
        battery.isPluggedIn = true;
        battery.temperature = 30;
        battery.percent = 60;
    }
    ~ChargeControlTest() override { fs::remove_all(dir); }

    ChargeControl& charge() {
        if (!control)
            control = std::make_shared<ChargeControl>(file, smc, [this] {
                ++batteryReads;
                return battery;
            });
        return *control;
    }
    ChargeConfig limiting(int limit = 80, int sailing = 5) {
        ChargeConfig c;
        c.enabled = true;
        c.limit = limit;
        c.sailing = sailing;
        return c;
    }
    // Settings straight into the file, as a previous run left them.
    void store(const ChargeConfig& c) { ASSERT_TRUE(ChargeControl::save(file, c)); }
    const ChargeState state() { return charge().current().second; }

    std::string dir, file;
    std::shared_ptr<fakes::FakeSmc> smc = std::make_shared<fakes::FakeSmc>();
    BatteryStats battery;
    int batteryReads = 0;
    std::shared_ptr<ChargeControl> control;
};

TEST_F(ChargeControlTest, ProbesTheMachinesKeys) {
    using CK = ChargeControl::ChargeKey;
    using AK = ChargeControl::AdapterKey;
    struct Case {
        std::vector<std::string> keys;
        CK chargeKey;
        AK adapterKey;
        bool light;
    };
    const std::vector<Case> cases = {
        {{"CHTE", "CH0B", "CHIE", "CH0I", "ACLC"}, CK::chte, AK::chie, true},
        {{"CH0B", "CH0C", "CH0I"}, CK::legacy, AK::ch0i, false},
        {{"CH0C", "ACLC"}, CK::none, AK::none, true},
        {{}, CK::none, AK::none, false},
    };
    for (const auto& c : cases) {
        auto machine = std::make_shared<fakes::FakeSmc>();
        for (const auto& k : c.keys) machine->add(k, "hex_", {0});
        ChargeControl probe(file, machine, [] { return BatteryStats{}; });
        EXPECT_EQ(probe.chargeKey(), c.chargeKey);
        EXPECT_EQ(probe.adapterKey(), c.adapterKey);
        EXPECT_EQ(probe.hasLight(), c.light);
        const auto s = probe.current().second;
        EXPECT_EQ(s.supported, c.chargeKey != CK::none);
        EXPECT_EQ(s.canDischarge, c.adapterKey != AK::none);
        EXPECT_TRUE(machine->attempts.empty());
    }
}

TEST_F(ChargeControlTest, HoldsAtTheLimitWithTheSailingBand) {
    store(limiting());
    struct Step {
        double percent;
        std::string status;
        bool paused;
        std::vector<Bytes> chteWrites;
    };
    const std::vector<Step> steps = {
        {79, "Charging to 80%", false, {}},
        {80, "Holding at 80%", true, {paused4}},
        {77, "Resting · charges again below 75%", true, {}},
        {76, "Resting · charges again below 75%", true, {}},
        {75, "Charging to 80%", false, {charging4}},
        {79.5, "Holding at 80%", true, {paused4}},  // 79.5 rounds to 80
        {74.4, "Charging to 80%", false, {charging4}},
        {79.4, "Charging to 80%", false, {}},
    };
    battery.percent = 79;
    charge().apply(true);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.percent);
        battery.percent = s.percent;
        smc->clearLog();
        charge().apply(false);
        EXPECT_EQ(state().status, s.status);
        EXPECT_EQ(state().chargingPaused, s.paused);
        EXPECT_EQ(smc->writesTo("CHTE"), s.chteWrites);
        EXPECT_TRUE(smc->writesTo("CHIE").empty());
    }
}

TEST_F(ChargeControlTest, DischargeStartsAboveTheLimitOnly) {
    auto config = limiting();
    config.discharge = true;
    store(config);
    battery.percent = 85;
    charge().apply(true);
    EXPECT_EQ(state().status, "Running on battery down to 80%");
    EXPECT_TRUE(state().chargingPaused);
    EXPECT_TRUE(state().adapterOff);
    EXPECT_EQ(smc->bytes("CHTE"), paused4);
    EXPECT_EQ(smc->bytes("CHIE"), Bytes{8});

    battery.percent = 80;
    charge().apply(false);
    EXPECT_EQ(state().status, "Holding at 80%");
    EXPECT_TRUE(state().chargingPaused);
    EXPECT_FALSE(state().adapterOff);
    EXPECT_EQ(smc->bytes("CHIE"), Bytes{0});
}

TEST_F(ChargeControlTest, OnBatteryStatus) {
    battery.isPluggedIn = false;
    store(limiting());
    charge().apply(true);
    EXPECT_EQ(state().status, "On battery · limit 80%");
    control.reset();
    store(ChargeConfig{});
    charge().apply(true);
    EXPECT_EQ(state().status, "On battery");
}

TEST_F(ChargeControlTest, HeatProtectionPausesAWarmBattery) {
    store(limiting());
    battery.percent = 60;
    battery.temperature = 41.7;
    charge().apply(true);
    EXPECT_EQ(state().status, "Paused while the battery is warm (41 °C)");
    EXPECT_TRUE(state().chargingPaused);
    EXPECT_EQ(smc->bytes("CHTE"), paused4);

    battery.temperature = 39.9;
    charge().apply(false);
    EXPECT_EQ(state().status, "Charging to 80%");
    EXPECT_FALSE(state().chargingPaused);
    EXPECT_EQ(smc->bytes("CHTE"), charging4);

    auto config = limiting();
    config.heatProtection = false;
    charge().update(config);
    battery.temperature = 45;
    charge().apply(false);
    EXPECT_EQ(state().status, "Charging to 80%");

    // Heat protection is its own switch: it holds with limiting off too.
    charge().update(ChargeConfig{});
    EXPECT_EQ(state().status, "Paused while the battery is warm (45 °C)");
    EXPECT_TRUE(state().chargingPaused);
}

TEST_F(ChargeControlTest, BelowSixteenPercentTheBatteryAlwaysCharges) {
    auto config = limiting(50, 5);
    config.discharge = true;
    store(config);
    battery.temperature = 45;  // would pause
    for (double pct : {12.0, 15.4}) {
        SCOPED_TRACE(pct);
        battery.percent = pct;
        charge().apply(true);
        EXPECT_FALSE(state().chargingPaused);
        EXPECT_FALSE(state().adapterOff);
        EXPECT_EQ(smc->bytes("CHTE"), charging4);
        EXPECT_EQ(smc->bytes("CHIE"), Bytes{0});
    }
    battery.percent = 16;
    charge().apply(false);
    EXPECT_TRUE(state().chargingPaused);
}

TEST_F(ChargeControlTest, TopUpChargesOnceThenClearsItselfAndSaves) {
    auto config = limiting();
    config.topUp = true;
    store(config);
    battery.percent = 90;
    charge().apply(true);
    EXPECT_EQ(state().status, "Topping up to 100%");
    EXPECT_FALSE(state().chargingPaused);

    battery.percent = 100;
    charge().apply(false);
    EXPECT_EQ(state().status, "Topped up · back to 80% next time");
    EXPECT_FALSE(state().chargingPaused);
    EXPECT_FALSE(charge().current().first.topUp);
    ASSERT_TRUE(ChargeControl::load(file));
    EXPECT_FALSE(ChargeControl::load(file)->topUp);
    EXPECT_TRUE(ChargeControl::load(file)->enabled);

    charge().apply(false);
    EXPECT_EQ(state().status, "Holding at 80%");
    EXPECT_TRUE(state().chargingPaused);

    // A battery that says it is full counts as topped up below 100 % too.
    battery.percent = 97;
    battery.isFull = true;
    config.topUp = true;
    charge().update(config);
    EXPECT_EQ(state().status, "Topped up · back to 80% next time");
    EXPECT_FALSE(ChargeControl::load(file)->topUp);
}

TEST_F(ChargeControlTest, LegacyMachinesWriteBothChargeKeys) {
    auto legacy = std::make_shared<fakes::FakeSmc>();
    legacy->add("CH0B", "hex_", {0});
    legacy->add("CH0C", "hex_", {0});
    legacy->add("CH0I", "hex_", {0});
    auto config = limiting();
    config.discharge = true;
    store(config);
    battery.percent = 85;
    ChargeControl old(file, legacy, [this] { return battery; });
    old.apply(true);
    using W = std::pair<std::string, Bytes>;
    EXPECT_EQ(legacy->writes, (std::vector<W>{{"CH0B", {2}}, {"CH0C", {2}}, {"CH0I", {1}}}));

    legacy->clearLog();
    old.restore();
    EXPECT_EQ(legacy->writes, (std::vector<W>{{"CH0B", {0}}, {"CH0C", {0}}, {"CH0I", {0}}}));
}

TEST_F(ChargeControlTest, ATickThatChangesNothingWritesNothing) {
    store(limiting());
    for (double pct : {79.0, 85.0}) {
        SCOPED_TRACE(pct);
        control.reset();
        battery.percent = pct;
        charge().apply(true);
        smc->clearLog();
        charge().apply(false);
        EXPECT_TRUE(smc->attempts.empty());
    }
    // A forced one writes everything again.
    charge().apply(true);
    EXPECT_EQ(smc->attemptsAt("CHTE"), 1u);
    EXPECT_EQ(smc->attemptsAt("CHIE"), 1u);
}

TEST_F(ChargeControlTest, MagSafeLightShowsTheHeldState) {
    store(limiting());
    battery.percent = 85;
    charge().apply(true);
    EXPECT_EQ(smc->writesTo("ACLC"), std::vector<Bytes>{{4}});
    EXPECT_EQ(charge().lastLight(), 4);

    battery.isPluggedIn = false;
    charge().apply(false);
    EXPECT_EQ(smc->writesTo("ACLC"), (std::vector<Bytes>{{4}, {0}}));

    auto config = limiting();
    config.magsafeLight = false;
    battery.isPluggedIn = true;
    charge().update(config);
    EXPECT_EQ(smc->writesTo("ACLC").size(), 2u);  // already at system control
    EXPECT_TRUE(state().chargingPaused);
}

TEST_F(ChargeControlTest, RestoreGivesEverythingBackAndThePolicyStops) {
    auto config = limiting();
    config.discharge = true;
    store(config);
    battery.percent = 90;
    charge().apply(true);
    ASSERT_TRUE(state().adapterOff);

    charge().restore();
    EXPECT_EQ(smc->bytes("CHTE"), charging4);
    EXPECT_EQ(smc->bytes("CHIE"), Bytes{0});
    EXPECT_EQ(smc->bytes("ACLC"), Bytes{0});
    EXPECT_FALSE(state().chargingPaused);
    EXPECT_FALSE(state().adapterOff);

    // A request still in flight on the way out cannot hold charging again.
    smc->clearLog();
    charge().update(config);
    charge().apply(true);
    EXPECT_TRUE(smc->attempts.empty());
}

TEST_F(ChargeControlTest, RestoreLeavesAnUntouchedLightAlone) {
    charge().restore();
    EXPECT_EQ(smc->attemptsAt("ACLC"), 0u);
    EXPECT_EQ(smc->writes.size(), 2u);  // charge and adapter keys
}

TEST_F(ChargeControlTest, NoChargeKeyNeverWritesOrReadsTheBattery) {
    smc->remove("CHTE");
    store(limiting());
    charge().apply(true);
    EXPECT_EQ(state().status, "This Mac doesn't let apps pause charging.");
    EXPECT_EQ(batteryReads, 0);
    EXPECT_TRUE(smc->attempts.empty());
}

TEST_F(ChargeControlTest, NoBatteryLeavesThePreviousStatus) {
    store(limiting());
    battery.percent = 85;
    charge().apply(true);
    battery.present = false;
    battery.percent = 10;
    smc->clearLog();
    charge().apply(true);
    EXPECT_EQ(state().status, "Holding at 80%");
    EXPECT_TRUE(smc->attempts.empty());
}

TEST_F(ChargeControlTest, UpdateClampsSavesAndAppliesWithForce) {
    struct Case {
        int limit, sailing, storedLimit, storedSailing;
    };
    for (const auto& c :
         std::vector<Case>{{30, 40, 50, 20}, {120, 0, 100, 1}, {-5, -5, 50, 1}, {70, 10, 70, 10}}) {
        SCOPED_TRACE(c.limit);
        smc->clearLog();
        charge().update(limiting(c.limit, c.sailing));
        const auto stored = ChargeControl::load(file);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->limit, c.storedLimit);
        EXPECT_EQ(stored->sailing, c.storedSailing);
        EXPECT_EQ(charge().current().first, *stored);
        EXPECT_EQ(smc->attemptsAt("CHTE"), 1u);  // forced
    }
}

TEST_F(ChargeControlTest, SettingsFileIsLoadedAsStoredOrNotAtAll) {
    struct Case {
        std::string text;
        std::optional<int> limit;  // nothing: the defaults
    };
    const std::vector<Case> cases = {
        {R"({"enabled":true,"limit":30,"sailing":40,"heatProtection":true,"heatCelsius":40,)"
         R"("discharge":false,"topUp":false,"magsafeLight":true})",
         30},
        {R"({"enabled":true,"limit":70,"sailing":5,"heatProtection":true,"heatCelsius":40,)"
         R"("discharge":false,"topUp":false})",
         std::nullopt},
        {R"({"enabled":"yes","limit":70,"sailing":5,"heatProtection":true,"heatCelsius":40,)"
         R"("discharge":false,"topUp":false,"magsafeLight":true})",
         std::nullopt},
        {"{\"enabled\":tr", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(file, std::ios::trunc) << c.text;
        control.reset();
        const auto config = charge().current().first;
        if (c.limit) {
            EXPECT_EQ(config.limit, *c.limit);
            EXPECT_EQ(config.sailing, 40);
            EXPECT_TRUE(config.enabled);
        } else {
            EXPECT_EQ(config, ChargeConfig{});
        }
    }
    fs::remove(file);
    control.reset();
    EXPECT_EQ(charge().current().first, ChargeConfig{});
}

TEST_F(ChargeControlTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    std::ofstream(file) << std::string(4096, 'x');
    const auto config = limiting(65, 3);
    ASSERT_TRUE(ChargeControl::save(file, config));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(json::parse(text), json(config));
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    // No folder: the save fails, nothing is created, and the settings still apply.
    const std::string nowhere = dir + "/missing/charge.json";
    EXPECT_FALSE(ChargeControl::save(nowhere, config));
    ChargeControl homeless(nowhere, smc, [this] { return battery; });
    battery.percent = 85;
    homeless.update(limiting());
    EXPECT_EQ(homeless.current().second.status, "Holding at 80%");
    EXPECT_FALSE(fs::exists(dir + "/missing"));
}

TEST_F(ChargeControlTest, StartAppliesNowThenTicksWithoutForceWhileTheControllerLives) {
    store(limiting());
    battery.percent = 79;
    RunLoop loop;
    charge().start(loop, 0.001);
    EXPECT_EQ(state().status, "Charging to 80%");
    EXPECT_EQ(smc->attemptsAt("CHTE"), 1u);

    battery.percent = 81;  // the next tick must hold
    loop.schedule(0.05, [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(state().status, "Holding at 80%");
    EXPECT_EQ(smc->writesTo("CHTE").back(), paused4);

    const int reads = batteryReads;
    control.reset();
    loop.run();
    EXPECT_EQ(batteryReads, reads);
}

TEST_F(ChargeControlTest, FirmwareThresholdsFollowTheSettingsAndGoBackOnRestore) {
    smc->add("CHLM", "hex_", {90, 40});
    battery.percent = 70;
    charge().apply(true);
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{0, 0}));  // limiting off: the battery's own

    charge().update(limiting(80, 5));
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{80, 75}));
    smc->clearLog();
    charge().apply(false);
    EXPECT_EQ(smc->attemptsAt("CHLM"), 0u);  // nothing changed, nothing written

    // A top-up lifts the firmware's limit until it is done, then the limit is back.
    auto topUp = limiting(80, 5);
    topUp.topUp = true;
    charge().update(topUp);
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{0, 0}));
    battery.percent = 100;
    charge().apply(false);
    charge().apply(false);
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{80, 75}));

    charge().restore();
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{0, 0}));
}

TEST_F(ChargeControlTest, ThresholdsAloneMakeChargeLimitingSupported) {
    smc->remove("CHTE");
    smc->remove("CHIE");
    smc->add("CHLM", "hex_", {100, 0});
    store(limiting(60, 10));
    battery.percent = 85;
    charge().apply(true);
    EXPECT_TRUE(state().supported);
    EXPECT_FALSE(state().canDischarge);
    EXPECT_EQ(smc->bytes("CHLM"), (Bytes{60, 50}));
    EXPECT_EQ(state().status, "Holding at 60%");
}

}  // namespace
}  // namespace velko::helper

namespace velko::helper {
namespace {

TEST_F(ChargeControlTest, StartRemovesOnlyTheTemporariesOfInterruptedSaves) {
    store(limiting(70));
    const std::vector<std::string> stale = {"charge.json.a1B2c3", "charge.json.XXXXXX"};
    const std::vector<std::string> kept = {"charge.json.bak", "charge.json.a1B2c3d",
                                           "charge.json.a1-2c3", "other.json.a1B2c3",
                                           "charge.jsonXa1B2c3"};
    for (const auto& name : stale) std::ofstream(dir + "/" + name) << "{\"enabled\":";
    for (const auto& name : kept) std::ofstream(dir + "/" + name) << "keep";
    fs::create_directory(dir + "/charge.json.d1r2c3");  // a folder is not a save
    EXPECT_EQ(charge().current().first.limit, 70);
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(dir + "/charge.json.d1r2c3"));
}

TEST_F(ChargeControlTest, AfterRestoreNothingIsSavedOrHeldAgain) {
    charge().update(limiting(60));  // 60 % at a limit of 60: held
    ASSERT_EQ(smc->bytes("CHTE"), paused4);
    charge().restore();
    EXPECT_EQ(smc->bytes("CHTE"), charging4);
    charge().update(limiting(50));  // a request still in flight as the helper stops
    EXPECT_EQ(ChargeControl::load(file)->limit, 60);
    EXPECT_EQ(smc->bytes("CHTE"), charging4);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "charge.json");
}

TEST_F(ChargeControlTest, ReleaseHandsBackWhatAKilledHelperLeftHeld) {
    smc->add("CHTE", "ui32", {1, 0, 0, 0});
    smc->add("CHIE", "hex_", {8});
    smc->add("ACLC", "ui8 ", {4});
    charge().release();
    EXPECT_EQ(smc->bytes("CHTE"), charging4);
    EXPECT_EQ(smc->bytes("CHIE"), Bytes{0});
    EXPECT_EQ(smc->bytes("ACLC"), Bytes{0});
    // The policy carries on afterwards.
    charge().update(limiting(50));
    EXPECT_EQ(smc->bytes("CHTE"), paused4);
}

}  // namespace
}  // namespace velko::helper
