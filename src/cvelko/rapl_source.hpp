#pragma once
// Energy counters of a Linux machine: powercap RAPL zones, the power or energy
// figures of discrete graphics cards, and the busy percentage DRM reports for GPUs.

#include <string>
#include <string_view>
#include <vector>

#include "energy_meter.hpp"

namespace cvelko {

class RaplSource final : public EnergySource {
public:
    explicit RaplSource(std::string sysRoot);

    bool subscribe() override;
    std::optional<EnergyReading> sample() override;
    std::optional<std::vector<EnergyChannel>> difference(const EnergyReading& from,
                                                         const EnergyReading& to) override;

    struct Zone {
        std::string counterPath;    // energy_uj
        std::uint64_t range = 0;    // max_energy_range_uj: the counter wraps to 0 past it
        std::string channel;        // "CPU Energy", "GPU Energy", "DRAM0", ...
        std::string name;           // the zone's folder name, "intel-rapl:0"
        bool closed = false;        // read through the counter reader, not by this process
        bool card = false;          // a graphics card's own figure, not a RAPL zone
        bool power = false;         // counterPath is a power figure in microwatts, not a counter
        std::string runtimeStatus;  // a card's runtime power state: read only while "active"
    };
    const std::vector<Zone>& zones() const { return zones_; }

private:
    void followCards(const std::string& drm);

    std::string sysRoot_;
    std::vector<Zone> zones_;
    std::vector<std::string> gpuBusyPaths_;
};

// The reader of counters closed to this process; null when there is none.
void setCounterReader(velko_counter_reader reader);

// Whether `name` is a powercap RAPL zone's own name ("intel-rapl:P" or "intel-rapl:P:S").
bool isZoneName(std::string_view name);

// Energy used between two readings of a counter that wraps to 0 past `range`;
// 0 when the counter went backwards without a known range.
std::uint64_t counterDelta(std::uint64_t from, std::uint64_t to, std::uint64_t range);

}  // namespace cvelko
