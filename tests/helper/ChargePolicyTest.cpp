#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ChargePolicy.hpp"

namespace velko::helper {
namespace {

using Limits = std::optional<std::vector<uint8_t>>;

// A current machine: every key.
constexpr ChargeKeys everyKey{true, true, true, true};

struct Case {
    const char* name;
    // The situation.
    double percent = 60;
    bool pluggedIn = true;
    double temperature = 30;
    bool full = false;
    bool present = true;
    ChargeConfig config{};
    bool paused = false;      // charging held by the last write
    bool adapterOff = false;  // the adapter cut by the last write
    ChargeKeys keys = everyKey;
    bool force = false;
    // The decision.
    std::optional<std::string> status{};
    std::optional<bool> charging{};
    std::optional<bool> adapter{};
    std::optional<uint8_t> light{};
    Limits limits{};
    bool topUpDone = false;
};

ChargeConfig limiting(int limit = 80, int sailing = 5) {
    ChargeConfig c;
    c.enabled = true;
    c.limit = limit;
    c.sailing = sailing;
    return c;
}

ChargeConfig with(ChargeConfig c, bool ChargeConfig::*flag) {
    c.*flag = true;
    return c;
}

const Limits handedBack = std::vector<uint8_t>{0, 0};
const Limits at80 = std::vector<uint8_t>{80, 75};

TEST(ChargePolicyTest, DecidesTheKeysAndTheStatus) {
    const ChargeConfig disabled{};
    const ChargeConfig noLight = [] {
        auto c = limiting();
        c.magsafeLight = false;
        return c;
    }();
    const ChargeConfig handEdited = [] {
        ChargeConfig c = limiting(0, 5);  // a settings file edited by hand: not clamped
        return c;
    }();
    const std::vector<Case> cases = {
        {.name = "off: every key written back to the system under force",
         .config = disabled,
         .force = true,
         .status = "Charging normally",
         .charging = true,
         .adapter = true,
         .light = lightSystem,
         .limits = handedBack},
        {.name = "off: a tick with nothing to change writes nothing but the light",
         .config = disabled,
         .status = "Charging normally",
         .light = lightSystem,
         .limits = handedBack},
        {.name = "below the limit: charges",
         .percent = 60,
         .config = limiting(),
         .status = "Charging to 80%",
         .light = lightSystem,
         .limits = at80},
        {.name = "at the limit: holds, the light shows it",
         .percent = 80,
         .config = limiting(),
         .status = "Holding at 80%",
         .charging = false,
         .light = lightHeld,
         .limits = at80},
        {.name = "held and inside the sailing band: rests",
         .percent = 77,
         .config = limiting(),
         .paused = true,
         .status = "Resting · charges again below 75%",
         .light = lightHeld,
         .limits = at80},
        {.name = "held and at the band's floor: charges again",
         .percent = 75,
         .config = limiting(),
         .paused = true,
         .status = "Charging to 80%",
         .charging = true,
         .light = lightSystem,
         .limits = at80},
        {.name = "not held and inside the band: keeps charging",
         .percent = 77,
         .config = limiting(),
         .status = "Charging to 80%",
         .light = lightSystem,
         .limits = at80},
        {.name = "draining above the limit cuts the adapter",
         .percent = 90,
         .config = with(limiting(), &ChargeConfig::discharge),
         .status = "Running on battery down to 80%",
         .charging = false,
         .adapter = false,
         .light = lightHeld,
         .limits = at80},
        {.name = "draining without an adapter key only holds",
         .percent = 90,
         .config = with(limiting(), &ChargeConfig::discharge),
         .keys = {true, false, true, true},
         .status = "Holding at 80%",
         .charging = false,
         .light = lightHeld,
         .limits = at80},
        {.name = "draining applies with limiting off",
         .percent = 90,
         .config = with(disabled, &ChargeConfig::discharge),
         .status = "Running on battery down to 80%",
         .charging = false,
         .adapter = false,
         .light = lightSystem,
         .limits = handedBack},
        {.name = "a warm battery pauses, the temperature truncated",
         .percent = 60,
         .temperature = 41.7,
         .config = limiting(),
         .status = "Paused while the battery is warm (41 °C)",
         .charging = false,
         .light = lightHeld,
         .limits = at80},
        {.name = "just below the heat mark charging proceeds",
         .percent = 60,
         .temperature = 39.9,
         .config = limiting(),
         .status = "Charging to 80%",
         .light = lightSystem,
         .limits = at80},
        {.name = "below the safety floor it charges whatever was decided, the status as decided",
         .percent = 15.4,
         .temperature = 45,
         .config = with(limiting(50), &ChargeConfig::discharge),
         .paused = true,
         .adapterOff = true,
         .status = "Paused while the battery is warm (45 °C)",
         .charging = true,
         .adapter = true,
         .light = lightSystem,
         .limits = std::vector<uint8_t>{50, 45}},
        {.name = "an unreadable charge counts as empty and charges",
         .percent = NAN,
         .config = limiting(),
         .paused = true,
         .status = "Charging to 80%",
         .charging = true,
         .light = lightSystem,
         .limits = at80},
        {.name = "a top-up charges past the limit, past heat and draining",
         .percent = 90,
         .temperature = 45,
         .config = with(with(with(limiting(), &ChargeConfig::topUp), &ChargeConfig::discharge),
                        &ChargeConfig::heatProtection),
         .paused = true,
         .status = "Topping up to 100%",
         .charging = true,
         .light = lightSystem,
         .limits = handedBack},
        {.name = "a top-up ends when full",
         .percent = 97,
         .full = true,
         .config = with(limiting(), &ChargeConfig::topUp),
         .status = "Topped up · back to 80% next time",
         .light = lightSystem,
         .limits = handedBack,
         .topUpDone = true},
        {.name = "a top-up ends above 99 %",
         .percent = 99.6,
         .config = with(limiting(), &ChargeConfig::topUp),
         .status = "Topped up · back to 80% next time",
         .light = lightSystem,
         .limits = handedBack,
         .topUpDone = true},
        {.name = "on battery",
         .percent = 60,
         .pluggedIn = false,
         .config = limiting(),
         .status = "On battery · limit 80%",
         .light = lightSystem,
         .limits = at80},
        {.name = "on battery, limiting off",
         .pluggedIn = false,
         .config = disabled,
         .status = "On battery",
         .light = lightSystem,
         .limits = handedBack},
        {.name = "off the mains by our own cut: no on-battery status",
         .percent = 90,
         .pluggedIn = false,
         .config = limiting(),
         .adapterOff = true,
         .status = "Holding at 80%",
         .charging = false,
         .adapter = true,
         .light = lightSystem,
         .limits = at80},
        {.name = "the light stays with the system when asked",
         .percent = 80,
         .config = noLight,
         .status = "Holding at 80%",
         .charging = false,
         .light = lightSystem,
         .limits = at80},
        {.name = "hand-edited thresholds stay in range",
         .percent = 60,
         .config = handEdited,
         .status = "Holding at 0%",
         .charging = false,
         .light = lightHeld,
         .limits = std::vector<uint8_t>{1, 0}},
        {.name = "no battery: only the thresholds",
         .present = false,
         .config = limiting(),
         .limits = at80},
        {.name = "a machine that can hold nothing says so",
         .config = limiting(),
         .keys = {},
         .force = true,
         .status = "This Mac doesn't let apps pause charging."},
        {.name = "thresholds alone hold the limit",
         .percent = 80,
         .config = limiting(),
         .keys = {false, false, false, true},
         .force = true,
         .status = "Holding at 80%",
         .limits = at80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatteryStats battery;
        battery.present = c.present;
        battery.percent = c.percent;
        battery.isPluggedIn = c.pluggedIn;
        battery.temperature = c.temperature;
        battery.isFull = c.full;
        ChargeState current;
        current.chargingPaused = c.paused;
        current.adapterOff = c.adapterOff;

        const ChargePlan plan = decideCharge(battery, c.config, current, c.keys, c.force);
        EXPECT_EQ(plan.status, c.status);
        EXPECT_EQ(plan.charging, c.charging);
        EXPECT_EQ(plan.adapter, c.adapter);
        EXPECT_EQ(plan.light, c.light);
        EXPECT_EQ(plan.limits, c.limits);
        EXPECT_EQ(plan.topUpDone, c.topUpDone);
    }
}

}  // namespace
}  // namespace velko::helper
