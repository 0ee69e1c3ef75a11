#pragma once
// The text of the hardware the helper looks after: the charge limit's settings and
// state, and the fans' speeds.

#include <string>
#include <vector>

#include "velko/Charge.hpp"
#include "velko/Models.hpp"

namespace velko::cli {

// A number as printf's "%g" writes it: "40", "42.5", "2400".
std::string shortNumber(double value);

// Every setting and state of the charge limit, one "name  value" line each.
std::string chargeReport(const ChargeConfig& config, const ChargeState& state);
// One line: "charge limit 80%, <status>", "charge limit off" or "not supported here".
std::string chargeSummary(const ChargeConfig& config, const ChargeState& state);

// One tab-separated line per fan: name, speed, minimum, maximum, target (whole rpm) and
// who sets it.
std::string fanLines(const std::vector<FanReading>& fans);

}  // namespace velko::cli
