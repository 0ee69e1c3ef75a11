#include <cmath>

#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

// Values of another type than expected count as absent.
std::optional<int64_t> integer(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

bool boolean(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::json* dictionary(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// Minutes; 65,535 and above is the battery's "still calculating", negative values mean unknown too.
int64_t minutesOrUnknown(std::optional<int64_t> v) {
    if (!v || *v >= 65535 || *v < 0) return -1;
    return *v;
}

}  // namespace

BatteryStats BatteryReader::read() {
    BatteryStats s;
    auto services = IOKitUtil::services("AppleSmartBattery");
    if (services.empty()) return s;
    auto props = IOKitUtil::properties(services.front());
    if (!props) return s;
    const nlohmann::json& p = *props;

    auto installed = p.find("BatteryInstalled");
    s.present = installed != p.end() && installed->is_boolean() ? installed->get<bool>() : true;
    s.isCharging = boolean(p, "IsCharging");
    s.isPluggedIn = boolean(p, "ExternalConnected");
    s.isFull = boolean(p, "FullyCharged");

    s.cycleCount = integer(p, "CycleCount").value_or(0);
    s.designCapacity = integer(p, "DesignCapacity").value_or(0);
    auto rawMax = integer(p, "AppleRawMaxCapacity");
    s.maxCapacity = rawMax ? *rawMax : integer(p, "NominalChargeCapacity").value_or(0);
    s.currentCapacity = integer(p, "AppleRawCurrentCapacity").value_or(0);

    auto c = integer(p, "CurrentCapacity");
    auto m = integer(p, "MaxCapacity");
    if (c && m && *m > 0) s.percent = *m == 100 ? static_cast<double>(*c) : static_cast<double>(*c) / *m * 100;

    if (s.designCapacity > 0 && s.maxCapacity > 0)
        s.health = std::min(static_cast<double>(s.maxCapacity) / s.designCapacity * 100, 100.0);

    s.temperature = static_cast<double>(integer(p, "Temperature").value_or(0)) / 100;
    s.voltage = static_cast<double>(integer(p, "Voltage").value_or(0)) / 1000;
    auto amps = integer(p, "InstantAmperage");
    if (!amps) amps = integer(p, "Amperage");
    s.amperage = static_cast<double>(amps.value_or(0)) / 1000;
    s.powerW = std::fabs(s.voltage * s.amperage);

    if (s.isCharging) {
        s.timeRemaining = minutesOrUnknown(integer(p, "AvgTimeToFull"));
    } else {
        auto empty = integer(p, "AvgTimeToEmpty");
        s.timeRemaining = minutesOrUnknown(empty ? empty : integer(p, "TimeRemaining"));
    }

    if (const auto* adapter = dictionary(p, "AdapterDetails")) {
        s.adapterWatts = integer(*adapter, "Watts").value_or(0);
        s.adapterName = text(*adapter, "Name").value_or("");
    }
    if (const auto* telemetry = dictionary(p, "PowerTelemetryData"))
        if (auto in = integer(*telemetry, "SystemPowerIn")) s.systemPowerW = static_cast<double>(*in) / 1000;

    for (const auto& source : platform::system().powerSources->descriptions()) {
        if (!source.is_object()) continue;
        if (auto health = text(source, "BatteryHealth")) s.condition = *health == "Good" ? "Normal" : *health;
    }
    return s;
}

}  // namespace velko
