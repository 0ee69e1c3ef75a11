#pragma once
// The charge policy as a pure decision: from the battery, the settings, the inhibits as
// they stand and the keys the machine has, which keys to write and what the status
// says. ChargeControl carries the decision out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Charge.hpp"
#include "velko/Models.hpp"

namespace velko::helper {

// The charge keys the machine was found to have.
struct ChargeKeys {
    bool pause = false;      // a charge-inhibit key
    bool discharge = false;  // an adapter-inhibit key
    bool light = false;      // the connector's light
    bool limits = false;     // firmware charge thresholds
};

// Values of the connector's light.
inline constexpr uint8_t lightHeld = 4;    // amber: charging is being held
inline constexpr uint8_t lightSystem = 0;  // the system decides the colour

// Below this charge the battery always charges, whatever the settings.
inline constexpr int safetyFloor = 16;

struct ChargePlan {
    // The firmware thresholds {end, start}; {0, 0} hands them back to the battery.
    // Nothing on a machine without them.
    std::optional<std::vector<uint8_t>> limits;
    // Allow (true) or hold (false) charging; nothing leaves the key as it is.
    std::optional<bool> charging;
    // Let the adapter power the machine (true) or run on the battery (false).
    std::optional<bool> adapter;
    // The light's value; nothing on a machine without one or without a battery reading.
    std::optional<uint8_t> light;
    // The one-off top-up has ended: the settings drop it and are saved.
    bool topUpDone = false;
    // The new status; nothing keeps the previous one.
    std::optional<std::string> status;
};

// Whether a battery reading is needed at all: not on a machine that can hold nothing.
inline bool canHoldCharge(const ChargeKeys& keys) { return keys.pause || keys.limits; }

// One evaluation of the policy. `current` gives the inhibits as last written
// (`chargingPaused`, `adapterOff`); with `force` every key is written, otherwise only
// those whose state must change. `battery` is not looked at when the machine can hold
// nothing.
ChargePlan decideCharge(const BatteryStats& battery, const ChargeConfig& config,
                        const ChargeState& current, const ChargeKeys& keys, bool force);

}  // namespace velko::helper
