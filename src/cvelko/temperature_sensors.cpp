#include "temperature_sensors.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "FileText.hpp"
#include "sysfs.hpp"

namespace cvelko {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Chips seen twice (two drives, two GPUs, two sockets) are told apart by a
// number after the kind: "NAND Composite", then "NAND 2 Composite".
class Namer {
public:
    std::string prefix(const std::string& chip) {
        const int n = ++seen_[chip];
        const std::string_view kind = chipKind(chip);
        std::string base = kind.empty() ? chip : std::string(kind);
        return n == 1 ? base : base + " " + std::to_string(n);
    }

private:
    std::map<std::string, int> seen_;
};

// Old drivers keep their attributes on the device rather than the hwmon node.
std::string attributeFolder(const std::string& hwmon) {
    if (!numberedEntries(hwmon, "temp", "_input").empty()) return hwmon;
    const std::string device = hwmon + "/device";
    if (!numberedEntries(device, "temp", "_input").empty()) return device;
    return hwmon;
}

void addHwmon(const std::string& sysRoot, Namer& namer, std::vector<TemperatureSensor>& out) {
    const std::string classFolder = sysRoot + "/class/hwmon";
    for (const auto& chipEntry : numberedEntries(classFolder, "hwmon")) {
        const std::string hwmon = classFolder + "/" + chipEntry.name;
        const std::string folder = attributeFolder(hwmon);
        auto chip = readAttribute(hwmon + "/name");
        if (!chip) chip = readAttribute(folder + "/name");
        if (!chip || chip->empty()) chip = chipEntry.name;
        const std::string prefix = namer.prefix(*chip);
        for (const auto& input : numberedEntries(folder, "temp", "_input")) {
            // hwmon reports millidegrees Celsius.
            const auto milli = readIntegerAttribute(folder + "/" + input.name);
            if (!milli) continue;
            const std::string index = std::to_string(input.number);
            auto label = readAttribute(folder + "/temp" + index + "_label");
            if (!label || label->empty()) label = "temp" + index;
            out.push_back({prefix + " " + *label, static_cast<double>(*milli) / 1000.0});
        }
    }
}

// A thermal zone that registered an hwmon device is already listed above.
bool isAlsoHwmon(const std::string& zone) {
    std::error_code error;
    std::filesystem::directory_iterator it(zone, error), end;
    for (; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("hwmon")) return true;
    return false;
}

void addThermalZones(const std::string& sysRoot, Namer& namer,
                     std::vector<TemperatureSensor>& out) {
    const std::string classFolder = sysRoot + "/class/thermal";
    for (const auto& zoneEntry : numberedEntries(classFolder, "thermal_zone")) {
        const std::string zone = classFolder + "/" + zoneEntry.name;
        if (isAlsoHwmon(zone)) continue;
        const auto milli = readIntegerAttribute(zone + "/temp");
        if (!milli) continue;
        auto type = readAttribute(zone + "/type");
        if (!type || type->empty()) type = zoneEntry.name;
        const std::string prefix = namer.prefix(*type);
        // A zone of a known kind keeps its type after the kind ("CPU x86_pkg_temp").
        const std::string name = chipKind(*type).empty() ? prefix : prefix + " " + *type;
        out.push_back({name, static_cast<double>(*milli) / 1000.0});
    }
}

}  // namespace

std::string_view chipKind(std::string_view chip) {
    const std::string name = velko::toolbox::lowercase(chip);
    static constexpr std::array<std::string_view, 8> cpus = {
        "k10temp",     "k8temp",       "coretemp", "zenpower",
        "via_cputemp", "x86_pkg_temp", "tcpu",     "cpu_thermal"};
    static constexpr std::array<std::string_view, 5> gpus = {"amdgpu", "nouveau", "i915", "radeon",
                                                             "xe"};
    if (std::find(gpus.begin(), gpus.end(), name) != gpus.end() || contains(name, "gpu"))
        return "GPU";
    if (std::find(cpus.begin(), cpus.end(), name) != cpus.end() || contains(name, "cpu"))
        return "CPU";
    if (name.starts_with("nvme") || name == "drivetemp") return "NAND";
    if (name.starts_with("bat") || contains(name, "battery")) return "Battery";
    return {};
}

std::vector<TemperatureSensor> linuxTemperatureSensors(const std::string& sysRoot) {
    std::vector<TemperatureSensor> out;
    Namer namer;
    addHwmon(sysRoot, namer, out);
    addThermalZones(sysRoot, namer, out);
    return out;
}

}  // namespace cvelko
