#pragma once
// Energy channels (the counters' differences over one interval) and their sum
// into average power. The channel vocabulary is the one every energy source
// speaks: group "Energy Model" with channels "CPU Energy", "GPU Energy",
// "ANE…" and "DRAM…" in a unit such as "nJ"; group "GPU Stats" with channel
// "GPUPH" holding time spent in each GPU performance state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cvelko/velko.h"

namespace cvelko {

struct EnergyState {
    std::string name;
    std::int64_t residency = 0;
};

struct EnergyChannel {
    std::optional<std::string> group;
    std::optional<std::string> name;
    std::optional<std::string> unit;
    std::int64_t value = 0;
    std::vector<EnergyState> states;
};

// Milliwatts over `seconds` (which must be above 0), and the GPU's active
// fraction (-1 when no GPU state was reported). Always `valid`.
PowerSample sumEnergyChannels(const std::vector<EnergyChannel>& channels, double seconds);

}  // namespace cvelko
