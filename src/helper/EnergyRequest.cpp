#include "EnergyRequest.hpp"

#include "cvelko/velko.h"

namespace velko::helper {

nlohmann::json energyReply(const nlohmann::json& request) {
    nlohmann::json counters = nlohmann::json::object();
    const auto zones = request.find("zones");
    if (zones != request.end() && zones->is_array()) {
        size_t looked = 0;
        for (const auto& zone : *zones) {
            if (looked++ == maxEnergyZones) break;
            if (!zone.is_string()) continue;
            const auto& name = zone.get_ref<const std::string&>();
            uint64_t value = 0;
            if (velko_power_zone_counter(name.c_str(), &value) == 1) counters[name] = value;
        }
    }
    return nlohmann::json{{"ok", true}, {"counters", std::move(counters)}};
}

}  // namespace velko::helper
