#pragma once
// Charge-limit settings and the status shown for them; shared by the helper, which
// keeps and applies them, and the app side, which edits and shows them.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "velko/Record.hpp"

namespace velko {

struct ChargeConfig {
    bool enabled = false;
    int limit = 80;   // per cent; 50 to 100 when set through the controller
    int sailing = 5;  // percentage points of hysteresis; 1 to 20
    bool heatProtection = true;
    double heatCelsius = 40;  // pause charging at or above this battery temperature
    bool discharge = false;   // cut the adapter while above the limit
    bool topUp = false;       // one-off charge to 100 %
    bool magsafeLight = true;
    bool operator==(const ChargeConfig&) const = default;
};

struct ChargeState {
    bool supported = false;
    bool canDischarge = false;
    bool chargingPaused = false;
    bool adapterOff = false;
    std::string status;
    bool operator==(const ChargeState&) const = default;
};

// Exactly the field names as keys; decoding requires every key with its type.
VELKO_JSON(ChargeConfig);
VELKO_JSON(ChargeState);

}  // namespace velko
