#pragma once
// The "energy" request: the powercap energy counters that only root may read on current
// kernels, for readers running as an ordinary user. Read-only.

#include <cstddef>
#include <nlohmann/json.hpp>

namespace velko::helper {

// Most zones looked at in one request.
inline constexpr size_t maxEnergyZones = 64;

// {"ok": true, "counters": {zone: microjoules}} for the zones of {"zones": ["intel-rapl:0", …]}
// that can be read. Names that are not a zone's own ("../x", "intel-rapl:0/../..") are skipped.
nlohmann::json energyReply(const nlohmann::json& request);

}  // namespace velko::helper
