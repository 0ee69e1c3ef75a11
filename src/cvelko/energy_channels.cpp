#include "energy_channels.hpp"

#include <string_view>

namespace cvelko {
namespace {

// Names are compared as the fixed-size text buffers the counters are read
// into would hold them.
std::string_view clipped(const std::string& text, std::size_t bytes) {
    return std::string_view(text).substr(0, bytes);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

double millijoules(std::int64_t value, const std::optional<std::string>& unit) {
    const auto v = static_cast<double>(value);
    if (!unit) return v / 1e6;
    const std::string_view label = clipped(*unit, 15);
    if (contains(label, "nJ")) return v / 1e6;
    if (contains(label, "uJ")) return v / 1e3;
    if (contains(label, "mJ")) return v;
    return v / 1e6;
}

}  // namespace

PowerSample sumEnergyChannels(const std::vector<EnergyChannel>& channels, double seconds) {
    double cpu = 0, gpu = 0, ane = 0, dram = 0;
    double busy = 0, total = 0;
    for (const auto& channel : channels) {
        if (!channel.group || !channel.name) continue;
        const std::string_view group = clipped(*channel.group, 63);
        const std::string_view name = clipped(*channel.name, 127);
        if (group == "Energy Model") {
            const double mj = millijoules(channel.value, channel.unit);
            if (name == "CPU Energy")
                cpu += mj;
            else if (name == "GPU Energy")
                gpu += mj;
            else if (name.starts_with("ANE"))
                ane += mj;
            else if (name.starts_with("DRAM"))
                dram += mj;
        } else if (group == "GPU Stats" && name == "GPUPH") {
            for (const auto& state : channel.states) {
                const std::string_view stateName = clipped(state.name, 31);
                const auto residency = static_cast<double>(state.residency);
                total += residency;
                if (stateName != "OFF" && stateName != "IDLE" && stateName != "DOWN")
                    busy += residency;
            }
        }
    }
    PowerSample sample{};
    sample.cpu = cpu / seconds;
    sample.gpu = gpu / seconds;
    sample.ane = ane / seconds;
    sample.dram = dram / seconds;
    sample.gpuBusy = total > 0 ? busy / total : -1;
    sample.valid = 1;
    sample.seconds = seconds;
    return sample;
}

}  // namespace cvelko
