#include "velko/Charge.hpp"

#include "velko/Json.hpp"

namespace velko {

void to_json(nlohmann::json& j, const ChargeConfig& c) {
    j = {{"enabled", c.enabled},         {"limit", c.limit},
         {"sailing", c.sailing},         {"heatProtection", c.heatProtection},
         {"heatCelsius", c.heatCelsius}, {"discharge", c.discharge},
         {"topUp", c.topUp},             {"magsafeLight", c.magsafeLight}};
}

void from_json(const nlohmann::json& j, ChargeConfig& c) {
    json::required(j, "enabled", c.enabled);
    json::required(j, "limit", c.limit);
    json::required(j, "sailing", c.sailing);
    json::required(j, "heatProtection", c.heatProtection);
    json::required(j, "heatCelsius", c.heatCelsius);
    json::required(j, "discharge", c.discharge);
    json::required(j, "topUp", c.topUp);
    json::required(j, "magsafeLight", c.magsafeLight);
}

void to_json(nlohmann::json& j, const ChargeState& s) {
    j = {{"supported", s.supported},
         {"canDischarge", s.canDischarge},
         {"chargingPaused", s.chargingPaused},
         {"adapterOff", s.adapterOff},
         {"status", s.status}};
}

void from_json(const nlohmann::json& j, ChargeState& s) {
    json::required(j, "supported", s.supported);
    json::required(j, "canDischarge", s.canDischarge);
    json::required(j, "chargingPaused", s.chargingPaused);
    json::required(j, "adapterOff", s.adapterOff);
    json::required(j, "status", s.status);
}

}  // namespace velko
