#include "rapl_source.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "FileText.hpp"
#include "config.hpp"
#include "sysfs.hpp"

namespace cvelko {
namespace {

// "intel-rapl:P" is package P, "intel-rapl:P:S" one of its sub-zones. The
// "intel-rapl-mmio" zones repeat the packages through another interface and
// are left out so that nothing is counted twice.
struct ZoneName {
    unsigned package = 0;
    std::optional<unsigned> sub;
};

std::optional<unsigned> number(std::string_view text) {
    return velko::toolbox::number<unsigned>(text);
}

std::optional<ZoneName> parseZoneName(std::string_view entry) {
    constexpr std::string_view prefix = "intel-rapl:";
    if (entry.substr(0, prefix.size()) != prefix) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const auto colon = entry.find(':');
    ZoneName zone;
    const auto package = number(entry.substr(0, colon));
    if (!package) return std::nullopt;
    zone.package = *package;
    if (colon != std::string_view::npos) {
        zone.sub = number(entry.substr(colon + 1));
        if (!zone.sub) return std::nullopt;
    }
    return zone;
}

struct PackageZones {
    std::string package, core, uncore, dram;
};

std::atomic<velko_counter_reader> counterReader{nullptr};

}  // namespace

void setCounterReader(velko_counter_reader reader) { counterReader = reader; }

bool isZoneName(std::string_view name) { return parseZoneName(name).has_value(); }

std::uint64_t counterDelta(std::uint64_t from, std::uint64_t to, std::uint64_t range) {
    if (to >= from) return to - from;
    if (range > 0 && from <= range) return (range - from) + to;
    return 0;
}

RaplSource::RaplSource(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

// Mapping onto the channels: a package's "core" zone is the CPU ("CPU
// Energy"), or the whole package when it has no core zone; "uncore" (the
// integrated GPU) is "GPU Energy"; "dram" is "DRAM<package>". Nothing
// corresponds to a neural engine. Zones this process may not read (energy_uj
// is root-only on current kernels) are read through the counter reader when
// one is set (the helper), else not followed.
bool RaplSource::subscribe() {
    zones_.clear();
    gpuBusyPaths_.clear();
    const std::string powercap = sysRoot_ + "/class/powercap";
    std::map<unsigned, PackageZones> packages;
    std::error_code error;
    std::filesystem::directory_iterator it(powercap, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        const auto zone = parseZoneName(entry);
        if (!zone) continue;
        const auto name = readAttribute(powercap + "/" + entry + "/name");
        if (!name) continue;
        const std::string folder = powercap + "/" + entry;
        auto& package = packages[zone->package];
        if (!zone->sub && name->starts_with("package"))
            package.package = folder;
        else if (*name == "core")
            package.core = folder;
        else if (*name == "uncore")
            package.uncore = folder;
        else if (*name == "dram")
            package.dram = folder;
    }
    const velko_counter_reader reader = counterReader;
    auto follow = [&](const std::string& folder, std::string channel) {
        if (folder.empty()) return;
        const std::string counter = folder + "/energy_uj";
        const bool readable = readCounterAttribute(counter).has_value();
        std::error_code missing;
        if (!readable && !(reader && std::filesystem::exists(counter, missing))) return;
        zones_.push_back({counter,
                          readCounterAttribute(folder + "/max_energy_range_uj").value_or(0),
                          std::move(channel),
                          std::filesystem::path(folder).filename().string(),
                          !readable,
                          false,
                          false,
                          {}});
    };
    for (const auto& [index, package] : packages) {
        follow(package.core.empty() ? package.package : package.core, "CPU Energy");
        follow(package.uncore, "GPU Energy");
        follow(package.dram, "DRAM" + std::to_string(index));
    }
    if (zones_.empty()) return false;

    const std::string drm = sysRoot_ + "/class/drm";
    followCards(drm);
    for (const auto& card : numberedEntries(drm, "card")) {
        const std::string path = drm + "/" + card.name + "/device/gpu_busy_percent";
        if (readIntegerAttribute(path)) gpuBusyPaths_.push_back(path);
    }
    return true;
}

// A discrete card measures itself in its hwmon folder: an energy counter
// (energy1_input, microjoules), else its average power (power1_average, else
// power1_input, microwatts), which stands for the whole interval. The graphics part
// of an APU reports the power of the whole chip, the CPU included, which the package
// zone already counts: amdgpu gives such a chip a northbridge voltage (in1_input),
// and it is left out. A card's figures are read only while it is awake, so that
// asking does not wake a card the system has put to sleep.
void RaplSource::followCards(const std::string& drm) {
    for (const auto& card : numberedEntries(drm, "card")) {
        const std::string device = drm + "/" + card.name + "/device";
        for (const auto& hwmon : numberedEntries(device + "/hwmon", "hwmon")) {
            const std::string folder = device + "/hwmon/" + hwmon.name;
            std::error_code missing;
            auto has = [&](const char* file) {
                return std::filesystem::exists(folder + "/" + file, missing);
            };
            if (has("in1_input")) break;
            Zone zone;
            zone.channel = "GPU Energy";
            zone.name = card.name;
            zone.card = true;
            zone.runtimeStatus = device + "/power/runtime_status";
            if (has("energy1_input")) {
                zone.counterPath = folder + "/energy1_input";
            } else if (has("power1_average") || has("power1_input")) {
                zone.counterPath =
                    folder + (has("power1_average") ? "/power1_average" : "/power1_input");
                zone.power = true;
            } else {
                continue;
            }
            zones_.push_back(std::move(zone));
            break;  // one figure per card
        }
    }
}

std::optional<EnergyReading> RaplSource::sample() {
    EnergyReading reading;
    bool any = false;
    std::vector<const char*> closedNames;
    std::vector<std::size_t> closedAt;
    for (const auto& zone : zones_) {
        if (zone.card) {
            // A card asleep draws next to nothing; its counter is left unread.
            const auto status = readAttribute(zone.runtimeStatus);
            const bool awake = !status || *status == "active";
            reading.counters.push_back(
                awake ? readCounterAttribute(zone.counterPath)
                      : (zone.power ? std::optional<std::uint64_t>(0) : std::nullopt));
            continue;  // cards alone make no reading
        }
        reading.counters.push_back(zone.closed ? std::nullopt
                                               : readCounterAttribute(zone.counterPath));
        if (zone.closed) {
            closedNames.push_back(zone.name.c_str());
            closedAt.push_back(reading.counters.size() - 1);
        }
        any = any || reading.counters.back().has_value();
    }
    // One question for all the closed counters.
    if (const velko_counter_reader reader = counterReader; reader && !closedNames.empty()) {
        std::vector<std::uint64_t> values(closedNames.size(), 0);
        std::vector<std::int32_t> known(closedNames.size(), 0);
        reader(closedNames.data(), values.data(), known.data(),
               static_cast<std::int32_t>(closedNames.size()));
        for (std::size_t i = 0; i < closedAt.size(); ++i)
            if (known[i] == 1) {
                reading.counters[closedAt[i]] = values[i];
                any = true;
            }
    }
    if (!any) return std::nullopt;
    for (const auto& path : gpuBusyPaths_) {
        const auto percent = readIntegerAttribute(path);
        reading.gpuBusyPercent.push_back(percent && *percent >= 0 && *percent <= 100
                                             ? static_cast<double>(*percent)
                                             : std::nan(""));
    }
    return reading;
}

// The GPU's busy percentage is the driver's current figure, not an average
// over the interval; it stands in for the active and idle residencies.
std::optional<std::vector<EnergyChannel>> RaplSource::difference(const EnergyReading& from,
                                                                 const EnergyReading& to) {
    if (from.counters.size() != zones_.size() || to.counters.size() != zones_.size())
        return std::nullopt;
    std::vector<EnergyChannel> channels;
    const double seconds = to.at - from.at;
    for (std::size_t i = 0; i < zones_.size(); ++i) {
        if (zones_[i].power) {
            // Microwatts over the interval: microjoules.
            if (!to.counters[i] || !(seconds > 0)) continue;
            const double used = static_cast<double>(*to.counters[i]) * seconds;
            if (!(used < 9e18)) continue;
            channels.push_back(
                {"Energy Model", zones_[i].channel, "uJ", static_cast<std::int64_t>(used), {}});
            continue;
        }
        if (!from.counters[i] || !to.counters[i]) continue;
        const auto used = counterDelta(*from.counters[i], *to.counters[i], zones_[i].range);
        channels.push_back(
            {"Energy Model", zones_[i].channel, "uJ", static_cast<std::int64_t>(used), {}});
    }
    for (const double percent : to.gpuBusyPercent) {
        if (std::isnan(percent)) continue;
        const auto active = static_cast<std::int64_t>(percent);
        channels.push_back(
            {"GPU Stats", "GPUPH", std::nullopt, 0, {{"ACTIVE", active}, {"IDLE", 100 - active}}});
    }
    return channels;
}

}  // namespace cvelko

extern "C" void velko_power_set_counter_reader(velko_counter_reader reader) {
    cvelko::setCounterReader(reader);
}

extern "C" int32_t velko_power_zone_counter(const char* zone, uint64_t* value) {
    if (!zone || !value || !cvelko::isZoneName(zone)) return 0;
    const auto counter =
        cvelko::readCounterAttribute(cvelko::sysRoot() + "/class/powercap/" + zone + "/energy_uj");
    if (!counter) return 0;
    *value = *counter;
    return 1;
}
