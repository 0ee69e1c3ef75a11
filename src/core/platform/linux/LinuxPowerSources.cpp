#include "platform/linux/LinuxPowerSources.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {

std::optional<std::string> PowerSupply::text(std::string_view key) const {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> PowerSupply::integer(std::string_view key) const {
    auto it = props.find(key);
    if (it == props.end()) return std::nullopt;
    return number<int64_t>(it->second);
}

PowerSupply parsePowerSupplyUevent(std::string name, std::string_view text) {
    static constexpr std::string_view prefix = "POWER_SUPPLY_";
    PowerSupply s{std::move(name), {}};
    for (auto line : lines(text)) {
        line = trim(line);
        size_t eq = line.find('=');
        if (line.substr(0, prefix.size()) != prefix || eq == std::string_view::npos) continue;
        s.props.emplace(std::string(line.substr(prefix.size(), eq - prefix.size())), std::string(trim(line.substr(eq + 1))));
    }
    return s;
}

std::vector<PowerSupply> readPowerSupplies(const std::string& sysRoot) {
    std::vector<PowerSupply> out;
    const std::string base = sysRoot + "/class/power_supply/";
    for (const auto& name : listDirectory(base)) {
        auto s = parsePowerSupplyUevent(name, readFile(base + name + "/uevent"));
        // Older kernels leave the type and scope out of uevent.
        for (const char* attr : {"TYPE", "SCOPE"}) {
            if (s.props.count(attr)) continue;
            std::string file = attr;
            std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string v(trim(readFile(base + name + "/" + file)));
            if (!v.empty()) s.props.emplace(attr, v);
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool isSystemBattery(const PowerSupply& s) {
    return s.text("TYPE") == "Battery" && s.text("SCOPE").value_or("System") != "Device";
}

bool isExternalSupply(const PowerSupply& s) {
    auto type = s.text("TYPE").value_or("");
    return (type == "Mains" || type.rfind("USB", 0) == 0) && s.text("SCOPE").value_or("System") != "Device";
}

bool onExternalPower(const std::vector<PowerSupply>& all) {
    bool anyExternal = false;
    for (const auto& s : all) {
        if (!isExternalSupply(s)) continue;
        anyExternal = true;
        if (s.integer("ONLINE").value_or(0) > 0) return true;
    }
    if (anyExternal) return false;
    for (const auto& s : all) {
        if (!isSystemBattery(s)) continue;
        auto status = s.text("STATUS").value_or("Unknown");
        if (status == "Charging" || status == "Full" || status == "Not charging") return true;
    }
    return false;
}

namespace {

// A capacity in mAh: charge_* is in µAh; energy_* (µWh) is divided by the design voltage.
std::optional<int64_t> capacityMAh(const PowerSupply& b, std::string_view suffix) {
    if (auto charge = b.integer("CHARGE_" + std::string(suffix))) return (*charge + 500) / 1000;
    auto energy = b.integer("ENERGY_" + std::string(suffix));
    if (!energy) return std::nullopt;
    std::optional<int64_t> volts = b.integer("VOLTAGE_MIN_DESIGN");
    if (!volts || *volts <= 0) volts = b.integer("VOLTAGE_MAX_DESIGN");
    if (!volts || *volts <= 0) volts = b.integer("VOLTAGE_NOW");
    if (!volts || *volts <= 0) return std::nullopt;
    return (*energy * 1000 + *volts / 2) / *volts;
}

// The current in mA, its sign taken from the status: negative while discharging.
std::optional<int64_t> signedCurrentMA(const PowerSupply& b, std::string_view key) {
    std::optional<int64_t> ma;
    if (auto ua = b.integer(key)) {
        ma = *ua / 1000;
    } else if (key == "CURRENT_NOW") {
        auto uw = b.integer("POWER_NOW");
        auto uv = b.integer("VOLTAGE_NOW");
        if (uw && uv && *uv > 0) ma = *uw * 1000 / *uv;
    }
    if (!ma) return std::nullopt;
    auto status = b.text("STATUS").value_or("Unknown");
    if (status == "Discharging") return -std::llabs(*ma);
    if (status == "Charging") return std::llabs(*ma);
    return *ma;
}

std::optional<int64_t> minutes(const PowerSupply& b, std::string_view avg, std::string_view now) {
    auto s = b.integer(avg);
    if (!s || *s <= 0) s = b.integer(now);
    if (!s || *s <= 0) return std::nullopt;
    return *s / 60;
}

const PowerSupply* onlineAdapter(const std::vector<PowerSupply>& all) {
    for (const auto& s : all)
        if (isExternalSupply(s) && s.integer("ONLINE").value_or(0) > 0) return &s;
    return nullptr;
}

}  // namespace

nlohmann::json smartBatteryProperties(const PowerSupply& b, const std::vector<PowerSupply>& all) {
    nlohmann::json p = nlohmann::json::object();
    const auto status = b.text("STATUS").value_or("Unknown");
    if (auto present = b.integer("PRESENT")) p["BatteryInstalled"] = *present != 0;
    p["IsCharging"] = status == "Charging";
    p["FullyCharged"] = status == "Full";
    p["ExternalConnected"] = onExternalPower(all);
    if (auto v = b.integer("CYCLE_COUNT")) p["CycleCount"] = *v;
    if (auto v = capacityMAh(b, "FULL_DESIGN")) p["DesignCapacity"] = *v;
    auto full = capacityMAh(b, "FULL");
    auto now = capacityMAh(b, "NOW");
    if (full) p["AppleRawMaxCapacity"] = *full;
    if (now) p["AppleRawCurrentCapacity"] = *now;
    if (auto percent = b.integer("CAPACITY")) {
        p["CurrentCapacity"] = *percent;
        p["MaxCapacity"] = 100;
    } else if (full && now) {
        p["CurrentCapacity"] = *now;
        p["MaxCapacity"] = *full;
    }
    if (auto t = b.integer("TEMP")) p["Temperature"] = *t * 10;  // tenths of °C
    if (auto uv = b.integer("VOLTAGE_NOW")) p["Voltage"] = *uv / 1000;
    auto current = signedCurrentMA(b, "CURRENT_NOW");
    if (current) p["InstantAmperage"] = *current;
    if (auto avg = signedCurrentMA(b, "CURRENT_AVG")) p["Amperage"] = *avg;
    if (auto m = minutes(b, "TIME_TO_FULL_AVG", "TIME_TO_FULL_NOW")) p["AvgTimeToFull"] = *m;
    if (auto m = minutes(b, "TIME_TO_EMPTY_AVG", "TIME_TO_EMPTY_NOW")) p["AvgTimeToEmpty"] = *m;
    if (status == "Discharging" && now && current && *current < 0) p["TimeRemaining"] = *now * 60 / -*current;
    if (const auto* adapter = onlineAdapter(all)) {
        nlohmann::json details = nlohmann::json::object();
        auto uv = adapter->integer("VOLTAGE_MAX");
        auto ua = adapter->integer("CURRENT_MAX");
        if (uv && ua && *uv > 0 && *ua > 0) details["Watts"] = (*uv / 1000) * (*ua / 1000) / 1000000;
        auto model = adapter->text("MODEL_NAME");
        auto maker = adapter->text("MANUFACTURER");
        if (model && maker) details["Name"] = *maker + " " + *model;
        else if (model) details["Name"] = *model;
        if (!details.empty()) p["AdapterDetails"] = details;
    }
    return p;
}

nlohmann::json powerSourceDescription(const PowerSupply& b, const std::vector<PowerSupply>& all) {
    nlohmann::json d = nlohmann::json::object();
    d["Name"] = b.text("MODEL_NAME").value_or(b.name);
    d["Type"] = "InternalBattery";
    d["Transport Type"] = "Internal";
    d["Power Source State"] = onExternalPower(all) ? "AC Power" : "Battery Power";
    d["Is Present"] = b.integer("PRESENT").value_or(1) != 0;
    d["Is Charging"] = b.text("STATUS") == "Charging";
    if (auto c = b.integer("CAPACITY")) {
        d["Current Capacity"] = *c;
        d["Max Capacity"] = 100;
    }
    // "health" of the driver: "Good", "Overheat", "Dead", "Cold", …; "Unknown" says nothing.
    if (auto h = b.text("HEALTH"); h && *h != "Unknown") d["BatteryHealth"] = *h;
    return d;
}

std::string providingSourceOf(const std::vector<PowerSupply>& all) {
    bool battery = std::any_of(all.begin(), all.end(), isSystemBattery);
    return !battery || onExternalPower(all) ? "AC Power" : "Battery Power";
}

namespace {

class LinuxPowerSources final : public PowerSources {
public:
    explicit LinuxPowerSources(HostPaths paths) : paths_(std::move(paths)) {}

    std::vector<nlohmann::json> descriptions() override {
        auto all = readPowerSupplies(paths_.sys);
        std::vector<nlohmann::json> out;
        for (const auto& s : all)
            if (isSystemBattery(s)) out.push_back(powerSourceDescription(s, all));
        return out;
    }

    std::string providingSource() override { return providingSourceOf(readPowerSupplies(paths_.sys)); }

private:
    HostPaths paths_;
};

}  // namespace

std::shared_ptr<PowerSources> makePowerSources(const HostPaths& paths) {
    return std::make_shared<LinuxPowerSources>(paths);
}

}  // namespace velko::platform::linux
