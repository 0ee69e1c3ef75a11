#pragma once
// Power sources: the providing source (AC or battery) and each source's description
// ("Name", "Type", "Power Source State", "Current Capacity", "BatteryHealth", …).

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velko::platform {

class PowerSources {
public:
    virtual ~PowerSources() = default;
    // The description dictionary of every power source, in the system's order.
    virtual std::vector<nlohmann::json> descriptions() = 0;
    // "AC Power", "Battery Power" or "UPS Power".
    virtual std::string providingSource() = 0;
};

}  // namespace velko::platform
