/*
 * Turns the battery's IOKit properties into a BatteryStats with charge, health, power and time
 * figures. BatteryReader::read() takes the first AppleSmartBattery service, passes its properties
 * to statsFrom(), does the same for each entry of a "Batteries" array, and finally takes the
 * condition from the system's power sources. The small lookup helpers make a missing key and a
 * wrongly typed value look the same, so each figure falls back on its own.
 */
#include <algorithm>
#include <cmath>

#include "SystemReaders/IOKitUtil.hpp"
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

// Values of another type than expected count as absent.
std::optional<int64_t> integer(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    // Negative readings can arrive as large unsigned numbers; the cast brings them back, so
    // 18446744073709551116 becomes -500.
    return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>())
                                    : it->get<int64_t>();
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

// The pointer refers into obj, so it must not outlive it.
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

namespace {

// One battery entry's figures (steps 3–11); the pack and each of its batteries alike.
BatteryStats statsFrom(const nlohmann::json& p) {
    BatteryStats s;
    auto installed = p.find("BatteryInstalled");
    // A missing flag counts as installed; only an explicit false marks the battery absent.
    s.present = installed != p.end() && installed->is_boolean() ? installed->get<bool>() : true;
    s.isCharging = boolean(p, "IsCharging");
    s.isPluggedIn = boolean(p, "ExternalConnected");
    s.isFull = boolean(p, "FullyCharged");

    s.cycleCount = integer(p, "CycleCount").value_or(0);
    s.designCapacity = integer(p, "DesignCapacity").value_or(0);
    auto rawMax = integer(p, "AppleRawMaxCapacity");
    auto nominal = integer(p, "NominalChargeCapacity");
    // The raw maximum wins over the nominal capacity, even when it is zero.
    s.maxCapacity = rawMax ? *rawMax : nominal.value_or(0);
    auto rawCurrent = integer(p, "AppleRawCurrentCapacity");
    s.currentCapacity = rawCurrent.value_or(0);

    // A maximum of 100 means the current value is already a percentage and is taken unchanged,
    // which avoids rounding such as 29 / 100 * 100 giving 28.999999999999996. Otherwise the ratio
    // counts: 3000 of 4000 gives 75.
    auto c = integer(p, "CurrentCapacity");
    auto m = integer(p, "MaxCapacity");
    if (c && m && *m > 0)
        s.percent = *m == 100 ? static_cast<double>(*c) : static_cast<double>(*c) / *m * 100;
    s.percent = std::clamp(s.percent, 0.0, 100.0);
    // Without any capacity figure the charge is unknown, not empty.
    s.capacityKnown = (c && m && *m > 0) || rawMax || nominal || rawCurrent;

    // 4500 of 5000 gives 90, and a battery above its design capacity is capped at 100. Without
    // both figures health keeps its default.
    if (s.designCapacity > 0 && s.maxCapacity > 0)
        s.health = std::min(static_cast<double>(s.maxCapacity) / s.designCapacity * 100, 100.0);

    s.temperature = static_cast<double>(integer(p, "Temperature").value_or(0)) / 100;
    s.voltage = static_cast<double>(integer(p, "Voltage").value_or(0)) / 1000;
    auto amps = integer(p, "InstantAmperage");
    if (!amps) amps = integer(p, "Amperage");
    s.amperage = static_cast<double>(amps.value_or(0)) / 1000;
    // A voltage of 12000 and an amperage of -1500 become 12 and -1.5, giving 18 W. The sign of the
    // current stays in amperage; the power has none.
    s.powerW = std::fabs(s.voltage * s.amperage);

    if (s.isCharging) {
        s.timeRemaining = minutesOrUnknown(integer(p, "AvgTimeToFull"));
    } else {
        auto empty = integer(p, "AvgTimeToEmpty");
        // TimeRemaining is used only when AvgTimeToEmpty is absent; a present 65535 gives -1
        // without trying it.
        s.timeRemaining = minutesOrUnknown(empty ? empty : integer(p, "TimeRemaining"));
    }

    if (const auto* adapter = dictionary(p, "AdapterDetails")) {
        s.adapterWatts = integer(*adapter, "Watts").value_or(0);
        s.adapterName = text(*adapter, "Name").value_or("");
    }
    if (const auto* telemetry = dictionary(p, "PowerTelemetryData"))
        if (auto in = integer(*telemetry, "SystemPowerIn"))
            s.systemPowerW = static_cast<double>(*in) / 1000;
    s.name = text(p, "Name").value_or("");
    return s;
}

}  // namespace

BatteryStats BatteryReader::read() {
    BatteryStats s;
    auto services = IOKitUtil::services("AppleSmartBattery");
    if (services.empty()) return s;
    auto props = IOKitUtil::properties(services.front());
    if (!props) return s;
    // This replaces the whole object, so the batteries and the condition have to be filled in
    // afterwards.
    s = statsFrom(*props);
    // A machine with several batteries reports them as one pack; each keeps its own figures.
    if (auto it = props->find("Batteries"); it != props->end() && it->is_array())
        for (const auto& each : *it)
            if (each.is_object()) s.batteries.push_back(statsFrom(each));

    // With several sources the last one that carries BatteryHealth decides; with none the
    // condition keeps its default.
    for (const auto& source : platform::system().powerSources->descriptions()) {
        if (!source.is_object()) continue;
        if (auto health = text(source, "BatteryHealth"))
            s.condition = *health == "Good" ? "Normal" : *health;
    }
    return s;
}

}  // namespace velko
