#include "ChargePolicy.hpp"

#include <algorithm>
#include <cmath>

namespace velko::helper {

namespace {

// Whole numbers for status texts; NaN and absurd readings do not overflow.
long long whole(double value, bool round) {
    if (!std::isfinite(value)) return 0;
    const double v = round ? std::round(value) : std::trunc(value);
    return static_cast<long long>(std::clamp(v, -1e9, 1e9));
}

std::string text(long long n) { return std::to_string(n); }

// The firmware holds the limit itself while the helper is not running or the machine
// sleeps: end at the limit, start the sailing range below it. Without limiting (or
// while topping up) its own thresholds go back.
std::vector<uint8_t> firmwareLimits(const ChargeConfig& config) {
    if (!config.enabled || config.topUp) return {0, 0};
    // A settings file edited by hand is not clamped: keep 0 < end ≤ 100, start < end.
    const int end = std::clamp(config.limit, 1, 100);
    const int start = std::clamp(config.limit - config.sailing, 0, end - 1);
    return {static_cast<uint8_t>(end), static_cast<uint8_t>(start)};
}

struct Wish {
    bool charge = true;
    bool adapter = true;
    bool topUpDone = false;
    std::string status;
};

// What the settings ask for at this charge, before the safety floor and the
// on-battery status.
Wish wished(const BatteryStats& battery, const ChargeConfig& config, const ChargeState& current,
            const ChargeKeys& keys, long long pct) {
    const long long limit = config.limit;
    Wish wish;
    if (!config.enabled) {
        wish.status = "Charging normally";
    } else if (config.topUp) {
        // Draining and heat protection do not hold a top-up back.
        if (pct > 99 || battery.isFull) {
            wish.topUpDone = true;  // one-off: the next evaluation holds at the limit again
            wish.status = "Topped up · back to " + text(limit) + "% next time";
        } else {
            wish.status = "Topping up to 100%";
        }
        return wish;
    } else {
        const long long resume = limit - config.sailing;
        if (pct < limit && (pct <= resume || !current.chargingPaused)) {
            wish.status = "Charging to " + text(limit) + "%";
        } else {
            wish.charge = false;
            wish.status = pct < limit ? "Resting · charges again below " + text(resume) + "%"
                                      : "Holding at " + text(limit) + "%";
        }
    }
    // Draining and heat protection are their own switches, limiting or not.
    if (config.discharge && battery.isPluggedIn && pct > limit && keys.discharge) {
        wish.charge = false;
        wish.adapter = false;
        wish.status = "Running on battery down to " + text(limit) + "%";
    }
    if (config.heatProtection && battery.temperature >= config.heatCelsius && wish.charge) {
        wish.charge = false;
        wish.status =
            "Paused while the battery is warm (" + text(whole(battery.temperature, false)) + " °C)";
    }
    return wish;
}

}  // namespace

ChargePlan decideCharge(const BatteryStats& battery, const ChargeConfig& config,
                        const ChargeState& current, const ChargeKeys& keys, bool force) {
    ChargePlan plan;
    if (keys.limits) plan.limits = firmwareLimits(config);
    if (!canHoldCharge(keys)) {
        plan.status = "This Mac doesn't let apps pause charging.";
        return plan;
    }
    if (!battery.present) return plan;

    const long long pct = whole(battery.percent, true);
    Wish wish = wished(battery, config, current, keys, pct);
    if (pct < safetyFloor) {
        wish.charge = true;
        wish.adapter = true;
    }
    if (!battery.isPluggedIn && !current.adapterOff)
        wish.status =
            config.enabled ? "On battery · limit " + text(config.limit) + "%" : "On battery";

    // A flag equal to the wish to allow means the state is the opposite of it.
    if (keys.pause && (force || wish.charge == current.chargingPaused)) plan.charging = wish.charge;
    if (keys.discharge && (force || wish.adapter == current.adapterOff))
        plan.adapter = wish.adapter;
    if (keys.light) {
        const bool held =
            config.enabled && config.magsafeLight && battery.isPluggedIn && !wish.charge;
        plan.light = held ? lightHeld : lightSystem;
    }
    plan.topUpDone = wish.topUpDone;
    plan.status = std::move(wish.status);
    return plan;
}

}  // namespace velko::helper
