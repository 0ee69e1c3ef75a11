/*
 * Turns the kernel's power_supply folders into two vocabularies: smart-battery properties and
 * power-source descriptions. Reading comes first: each supply's uevent is parsed into a
 * key-to-text map, and gaps are filled from single attribute files. The translators work only on
 * that in-memory list, so they can be called with any parsed data. Several batteries are first
 * folded into one synthetic supply that uses the same keys, so the single-battery translation
 * serves the pack too. Figures stay optional all the way, and an unknown one leaves its key out of
 * the result. The class at the end reads everything afresh for each question.
 */
#include "platform/linux/LinuxPowerSources.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {

// An empty value counts as absent, so callers can use value_or for a default and readPowerSupplies
// can tell which keys still need filling.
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

// Splits at the first "=", so a value may itself contain one. Lines without the prefix or without
// "=" are skipped. When a key occurs twice the first stays, because emplace does not overwrite.
// Key and value are copied into strings, so the result does not depend on the text passed in.
PowerSupply parsePowerSupplyUevent(std::string name, std::string_view text) {
    static constexpr std::string_view prefix = "POWER_SUPPLY_";
    PowerSupply s{std::move(name), {}};
    for (auto line : lines(text)) {
        line = trim(line);
        size_t eq = line.find('=');
        // The prefix holds no "=", so in a line that passes this test the "=" lies at or after the
        // prefix's end and the key length below cannot wrap around.
        if (line.substr(0, prefix.size()) != prefix || eq == std::string_view::npos) continue;
        s.props.emplace(std::string(line.substr(prefix.size(), eq - prefix.size())),
                        std::string(trim(line.substr(eq + 1))));
    }
    return s;
}

namespace {

// Attribute files that stand in for uevent lines a driver (or a recorded tree) left out.
constexpr const char* kAttributes[] = {"type",
                                       "scope",
                                       "status",
                                       "present",
                                       "online",
                                       "capacity",
                                       "cycle_count",
                                       "energy_full_design",
                                       "energy_full",
                                       "energy_now",
                                       "charge_full_design",
                                       "charge_full",
                                       "charge_now",
                                       "power_now",
                                       "current_now",
                                       "current_avg",
                                       "voltage_now",
                                       "voltage_min_design",
                                       "voltage_max_design",
                                       "voltage_max",
                                       "current_max",
                                       "temp",
                                       "time_to_full_now",
                                       "time_to_full_avg",
                                       "time_to_empty_now",
                                       "time_to_empty_avg",
                                       "model_name",
                                       "manufacturer",
                                       "health"};

}  // namespace

// A supply stays in the list even when its uevent gave nothing; it then has just what the
// attribute files supply.
std::vector<PowerSupply> readPowerSupplies(const std::string& sysRoot) {
    std::vector<PowerSupply> out;
    const std::string base = sysRoot + "/class/power_supply/";
    for (const auto& name : listDirectory(base)) {
        auto s = parsePowerSupplyUevent(name, readFile(base + name + "/uevent"));
        for (const char* attr : kAttributes) {
            // Attribute files have lower-case names while uevent keys are upper case:
            // "charge_full" is stored as "CHARGE_FULL", so later lookups need one spelling only.
            std::string key = attr;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            // The uevent wins; the attribute file is read only for a key that is missing or empty.
            if (s.text(key)) continue;
            std::string v(trim(readFile(base + name + "/" + attr)));
            // Assignment rather than emplace, since the key may already be there with an empty
            // value that has to be replaced.
            if (!v.empty()) s.props[key] = v;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A missing SCOPE is taken as "System", so only a supply that states "Device" is excluded. A
// missing TYPE compares unequal and gives false.
bool isSystemBattery(const PowerSupply& s) {
    return s.text("TYPE") == "Battery" && s.text("SCOPE").value_or("System") != "Device";
}

// The prefix test accepts "USB" and every type name that begins with it.
bool isExternalSupply(const PowerSupply& s) {
    auto type = s.text("TYPE").value_or("");
    return (type == "Mains" || type.starts_with("USB")) &&
           s.text("SCOPE").value_or("System") != "Device";
}

bool onExternalPower(const std::vector<PowerSupply>& all) {
    bool anyExternal = false;
    for (const auto& s : all) {
        if (!isExternalSupply(s)) continue;
        anyExternal = true;
        // A supply without an ONLINE figure counts as offline.
        if (s.integer("ONLINE").value_or(0) > 0) return true;
    }
    // Once an external supply is listed its word is final: with all of them offline the answer is
    // false, even if a battery reports "Charging". Battery status is consulted only when no such
    // supply exists.
    if (anyExternal) return false;
    for (const auto& s : all) {
        if (!isSystemBattery(s)) continue;
        auto status = s.text("STATUS").value_or("Unknown");
        if (status == "Charging" || status == "Full" || status == "Not charging") return true;
    }
    return false;
}

namespace {

// A figure that cannot be negative (an energy, a charge, a voltage); a damaged one is absent.
std::optional<int64_t> amount(const PowerSupply& b, const std::string& key) {
    auto v = b.integer(key);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

// The first positive voltage in this order is used. Zero is refused as well as negative values
// because capacityMAh divides by the result.
std::optional<int64_t> designVoltage(const PowerSupply& b) {
    for (const char* key : {"VOLTAGE_MIN_DESIGN", "VOLTAGE_MAX_DESIGN", "VOLTAGE_NOW"})
        if (auto v = amount(b, key); v && *v > 0) return v;
    return std::nullopt;
}

// A capacity in mAh: charge_* is in µAh; energy_* (µWh) is divided by the design voltage.
std::optional<int64_t> capacityMAh(const PowerSupply& b, std::string_view suffix) {
    // Adding 500 rounds to the nearest mAh: 4999600 µAh gives 5000, not 4999. A reported charge is
    // preferred, as it needs no voltage.
    if (auto charge = amount(b, "CHARGE_" + std::string(suffix))) return (*charge + 500) / 1000;
    auto energy = amount(b, "ENERGY_" + std::string(suffix));
    if (!energy) return std::nullopt;
    auto volts = designVoltage(b);
    if (!volts) return std::nullopt;
    // µWh times 1000 over µV is mAh, and half the divisor is added to round: 50000000 µWh at
    // 11400000 µV is 4385.96, returned as 4386.
    return (*energy * 1000 + *volts / 2) / *volts;
}

// The battery's rate of charge or discharge, without its direction: µW for an energy-reporting
// battery, µA for a charge-reporting one (the unit of its capacities). Nothing when unknown or 0.
std::optional<double> rate(const PowerSupply& b, bool energyUnits) {
    // The caller chooses the unit and must pair the result with capacities of the same kind. Each
    // branch prefers the figure already in that unit and converts through the present voltage only
    // when it is missing.
    std::optional<double> r;
    if (energyUnits) {
        if (auto uw = b.integer("POWER_NOW")) {
            r = std::fabs(static_cast<double>(*uw));
        } else {
            auto ua = b.integer("CURRENT_NOW");
            auto uv = amount(b, "VOLTAGE_NOW");
            // µA times µV over a million is µW: 2000000 µA at 11400000 µV gives 22800000 µW.
            if (ua && uv) r = std::fabs(static_cast<double>(*ua)) * static_cast<double>(*uv) / 1e6;
        }
    } else if (auto ua = b.integer("CURRENT_NOW")) {
        r = std::fabs(static_cast<double>(*ua));
    } else {
        auto uw = b.integer("POWER_NOW");
        auto uv = amount(b, "VOLTAGE_NOW");
        if (uw && uv && *uv > 0)
            r = std::fabs(static_cast<double>(*uw)) * 1e6 / static_cast<double>(*uv);
    }
    // A zero rate is dropped here, which lets estimate divide by the result without a check of its
    // own.
    if (!r || !(*r > 0)) return std::nullopt;
    return r;
}

// The current in mA, its sign taken from the status: negative while discharging.
std::optional<int64_t> signedCurrentMA(const PowerSupply& b, std::string_view key) {
    std::optional<int64_t> ma;
    if (auto ua = b.integer(key)) {
        // Integer division cuts towards zero, so a current below 1 mA becomes 0.
        ma = *ua / 1000;
    } else if (key == "CURRENT_NOW") {
        // Only the present current can be derived from power; a missing average stays missing.
        // 10000000 µW at 12500000 µV gives 800 mA.
        auto uw = b.integer("POWER_NOW");
        auto uv = amount(b, "VOLTAGE_NOW");
        if (uw && uv && *uv > 0) ma = *uw * 1000 / *uv;
    }
    if (!ma) return std::nullopt;
    auto status = b.text("STATUS").value_or("Unknown");
    // The status overrides the driver's sign: -1500 mA while "Charging" becomes 1500. Under any
    // other status, such as "Full", the driver's own sign is kept.
    if (status == "Discharging") return -std::llabs(*ma);
    if (status == "Charging") return std::llabs(*ma);
    return *ma;
}

// Minutes the driver itself estimates; 0 and negative values mean it has none.
std::optional<int64_t> minutes(const PowerSupply& b, std::string_view avg, std::string_view now) {
    auto s = b.integer(avg);
    // The momentary figure steps in when the average is missing or not positive. Both are in
    // seconds: 5400 becomes 90 minutes, and anything under 60 becomes 0.
    if (!s || *s <= 0) s = b.integer(now);
    if (!s || *s <= 0) return std::nullopt;
    return *s / 60;
}

// Minutes to empty and to full from the capacities and the present rate, in the battery's own
// units (µWh ÷ µW or µAh ÷ µA). Nothing when a figure is missing, damaged or the rate is 0.
struct Estimate {
    std::optional<int64_t> toEmpty;
    std::optional<int64_t> toFull;
};

Estimate estimate(const PowerSupply& b) {
    Estimate e;
    // The presence of ENERGY_NOW fixes the unit for everything below. Capacity and rate have to
    // follow the same choice, or the quotient would not be hours.
    const bool energyUnits = amount(b, "ENERGY_NOW").has_value();
    const std::string unit = energyUnits ? "ENERGY_" : "CHARGE_";
    auto now = amount(b, unit + "NOW");
    auto r = rate(b, energyUnits);
    if (!now || !r) return e;
    const auto status = b.text("STATUS").value_or("");
    if (status == "Discharging") {
        // 30000000 µWh at 10000000 µW is 3 hours, stored as 180 minutes.
        e.toEmpty = static_cast<int64_t>(static_cast<double>(*now) / *r * 60.0);
    } else if (status == "Charging") {
        auto full = amount(b, unit + "FULL");
        // When the present charge exceeds the full capacity no time is given, which avoids a
        // negative one.
        if (full && *full >= *now)
            e.toFull = static_cast<int64_t>(static_cast<double>(*full - *now) / *r * 60.0);
    }
    return e;
}

// Returns the first match in list order, or null. The pointer refers into the caller's vector and
// is valid only while that vector is unchanged.
const PowerSupply* onlineAdapter(const std::vector<PowerSupply>& all) {
    for (const auto& s : all)
        if (isExternalSupply(s) && s.integer("ONLINE").value_or(0) > 0) return &s;
    return nullptr;
}

}  // namespace

// The battery may be a real supply or the one built by combinedBattery. The full list is needed as
// well, because external power and the adapter are facts about the machine and not about the
// battery.
nlohmann::json smartBatteryProperties(const PowerSupply& b, const std::vector<PowerSupply>& all) {
    nlohmann::json p = nlohmann::json::object();
    const auto status = b.text("STATUS").value_or("Unknown");
    if (auto present = b.integer("PRESENT")) p["BatteryInstalled"] = *present != 0;
    p["IsCharging"] = status == "Charging";
    p["FullyCharged"] = status == "Full";
    p["ExternalConnected"] = onExternalPower(all);
    if (auto v = amount(b, "CYCLE_COUNT")) p["CycleCount"] = *v;
    if (auto v = capacityMAh(b, "FULL_DESIGN")) p["DesignCapacity"] = *v;
    auto full = capacityMAh(b, "FULL");
    auto now = capacityMAh(b, "NOW");
    if (full) p["AppleRawMaxCapacity"] = *full;
    if (now) p["AppleRawCurrentCapacity"] = *now;
    // With a percentage the pair is percent out of 100. Without one both are in mAh, so readers
    // must use the ratio of the two: 3000 of 4000 means 75 percent.
    if (auto percent = b.integer("CAPACITY")) {
        p["CurrentCapacity"] = std::clamp<int64_t>(*percent, 0, 100);
        p["MaxCapacity"] = 100;
    } else if (full && now && *full > 0) {
        // Capped at the full capacity so the ratio cannot pass 100 percent.
        p["CurrentCapacity"] = std::min(*now, *full);
        p["MaxCapacity"] = *full;
    }
    // 298 becomes 2980, that is 29.80 °C.
    if (auto t = b.integer("TEMP")) p["Temperature"] = *t * 10;  // tenths of °C
    if (auto uv = amount(b, "VOLTAGE_NOW")) p["Voltage"] = *uv / 1000;
    auto current = signedCurrentMA(b, "CURRENT_NOW");
    if (current) p["InstantAmperage"] = *current;
    if (auto avg = signedCurrentMA(b, "CURRENT_AVG")) p["Amperage"] = *avg;
    const auto times = estimate(b);
    // The driver's own estimate comes first, the computed one only in its absence.
    if (auto m = minutes(b, "TIME_TO_FULL_AVG", "TIME_TO_FULL_NOW"))
        p["AvgTimeToFull"] = *m;
    else if (times.toFull)
        p["AvgTimeToFull"] = *times.toFull;
    // The two discharge times are kept apart: this one comes only from the driver, "TimeRemaining"
    // only from estimate, so both may be present and differ.
    if (auto m = minutes(b, "TIME_TO_EMPTY_AVG", "TIME_TO_EMPTY_NOW")) p["AvgTimeToEmpty"] = *m;
    if (times.toEmpty) p["TimeRemaining"] = *times.toEmpty;
    if (const auto* adapter = onlineAdapter(all)) {
        nlohmann::json details = nlohmann::json::object();
        auto uv = adapter->integer("VOLTAGE_MAX");
        auto ua = adapter->integer("CURRENT_MAX");
        // µV and µA are first cut to mV and mA, whose product is in µW: 20000000 µV and 3250000 µA
        // give 20000 × 3250 / 1000000 = 65 W.
        if (uv && ua && *uv > 0 && *ua > 0)
            details["Watts"] = (*uv / 1000) * (*ua / 1000) / 1000000;
        auto model = adapter->text("MODEL_NAME");
        auto maker = adapter->text("MANUFACTURER");
        if (model && maker)
            details["Name"] = *maker + " " + *model;
        else if (model)
            details["Name"] = *model;
        if (!details.empty()) p["AdapterDetails"] = details;
    }
    return p;
}

namespace {

// A battery's energy in µWh: energy_* as reported, charge_* (µAh) times the design voltage.
std::optional<int64_t> energyUWh(const PowerSupply& b, const std::string& suffix) {
    // Energy is the common unit for a pack, since charges at different voltages cannot be added.
    // 4000000 µAh at 11400000 µV gives 45600000 µWh.
    if (auto e = amount(b, "ENERGY_" + suffix)) return e;
    auto charge = amount(b, "CHARGE_" + suffix);
    auto volts = designVoltage(b);
    if (!charge || !volts) return std::nullopt;
    return static_cast<int64_t>(static_cast<double>(*charge) * static_cast<double>(*volts) / 1e6);
}

// The unit test matches the one in estimate. A charge-reporting battery's rate is in µA, so it is
// multiplied by the present voltage to reach µW.
std::optional<int64_t> powerUW(const PowerSupply& b) {
    const bool energyUnits = amount(b, "ENERGY_NOW").has_value();
    auto r = rate(b, energyUnits);
    if (!r) return std::nullopt;
    if (energyUnits) return static_cast<int64_t>(*r);
    auto uv = amount(b, "VOLTAGE_NOW");
    if (!uv) return std::nullopt;
    return static_cast<int64_t>(*r * static_cast<double>(*uv) / 1e6);
}

}  // namespace

// The result is written with the keys a driver would use, always in energy units when there are
// two or more batteries. It carries no CAPACITY and no current, so smartBatteryProperties derives
// the level from the summed energies and the current from POWER_NOW and the voltage. An empty list
// yields a supply with only its type.
PowerSupply combinedBattery(const std::vector<const PowerSupply*>& batteries) {
    PowerSupply pack{"", {{"TYPE", "Battery"}}};
    if (batteries.empty()) return pack;
    if (batteries.size() == 1) return *batteries.front();
    auto statusOf = [](const PowerSupply* b) { return b->text("STATUS").value_or(""); };
    auto any = [&](const char* status) {
        return std::any_of(batteries.begin(), batteries.end(),
                           [&](const PowerSupply* b) { return statusOf(b) == status; });
    };
    // The order of the tests is the priority. "Full" requires all batteries to be full: one full
    // and one not charging give "Not charging". If nothing matches, STATUS is left unset.
    std::string status;
    if (any("Charging"))
        status = "Charging";
    else if (any("Discharging"))
        status = "Discharging";
    else if (std::all_of(batteries.begin(), batteries.end(),
                         [&](const PowerSupply* b) { return statusOf(b) == "Full"; }))
        status = "Full";
    else if (any("Not charging"))
        status = "Not charging";
    if (!status.empty()) pack.props["STATUS"] = status;

    bool present = false;
    // A battery that does not report PRESENT counts as present.
    for (const auto* b : batteries) present = present || b->integer("PRESENT").value_or(1) != 0;
    pack.props["PRESENT"] = present ? "1" : "0";

    // Capacities add up only when every battery reports them.
    for (const char* suffix : {"FULL_DESIGN", "FULL", "NOW"}) {
        int64_t sum = 0;
        bool all = true;
        for (const auto* b : batteries) {
            auto e = energyUWh(*b, suffix);
            // One missing figure drops the whole sum, as a partial total would look like a smaller
            // pack.
            all = all && e;
            if (e) sum += *e;
        }
        if (all) pack.props["ENERGY_" + std::string(suffix)] = std::to_string(sum);
    }
    // The pack's power is that of the batteries moving in its direction.
    int64_t power = 0;
    bool anyPower = false;
    for (const auto* b : batteries) {
        // With one battery discharging and another full, only the discharging one contributes
        // power.
        if (statusOf(b) != status) continue;
        if (auto uw = powerUW(*b)) {
            power += *uw;
            anyPower = true;
        }
    }
    if (anyPower) pack.props["POWER_NOW"] = std::to_string(power);
    // Voltages, cycles and temperature of the most-used battery stand for the pack.
    const PowerSupply* lead = batteries.front();
    // The first battery with the pack's status supplies the voltages, or the first in the list if
    // none matches. These voltages also convert the summed energy back to mAh.
    for (const auto* b : batteries)
        if (statusOf(b) == status) {
            lead = b;
            break;
        }
    for (const char* key : {"VOLTAGE_NOW", "VOLTAGE_MIN_DESIGN", "VOLTAGE_MAX_DESIGN"})
        if (auto v = lead->text(key)) pack.props[key] = *v;
    std::optional<int64_t> cycles, temp;
    for (const auto* b : batteries) {
        // Cycles and temperature are the highest among all batteries, whichever one supplied the
        // voltages.
        if (auto c = amount(*b, "CYCLE_COUNT")) cycles = std::max(cycles.value_or(0), *c);
        if (auto t = b->integer("TEMP")) temp = temp ? std::max(*temp, *t) : *t;
    }
    if (cycles) pack.props["CYCLE_COUNT"] = std::to_string(*cycles);
    if (temp) pack.props["TEMP"] = std::to_string(*temp);
    return pack;
}

nlohmann::json machineBatteryProperties(const std::vector<PowerSupply>& all) {
    std::vector<const PowerSupply*> batteries;
    for (const auto& s : all)
        if (isSystemBattery(s)) batteries.push_back(&s);
    // Returning nullptr produces a JSON null, which callers can tell from an object with few
    // properties.
    if (batteries.empty()) return nullptr;
    nlohmann::json p = smartBatteryProperties(combinedBattery(batteries), all);
    nlohmann::json each = nlohmann::json::array();
    for (const auto* b : batteries) {
        // Each battery is translated from its own figures, so its unit conversions use its own
        // voltage and not the pack's.
        auto own = smartBatteryProperties(*b, all);
        own["Name"] = b->name;
        each.push_back(std::move(own));
    }
    p["Batteries"] = std::move(each);
    return p;
}

nlohmann::json powerSourceDescription(const PowerSupply& b, const std::vector<PowerSupply>& all) {
    nlohmann::json d = nlohmann::json::object();
    // Without a model name the directory name, such as "BAT0", is used.
    d["Name"] = b.text("MODEL_NAME").value_or(b.name);
    d["Type"] = "InternalBattery";
    d["Transport Type"] = "Internal";
    // This describes the whole machine, so all batteries described from the same list get the same
    // value.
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
    // The condition groups as (no battery or external power), so a machine without a battery
    // reports AC even if no supply is listed.
    return !battery || onExternalPower(all) ? "AC Power" : "Battery Power";
}

namespace {

// Holds only the paths and caches no readings. Each call reads the folders again, so two
// successive calls may see different states.
class LinuxPowerSources final : public PowerSources {
public:
    explicit LinuxPowerSources(HostPaths paths) : paths_(std::move(paths)) {}

    std::vector<nlohmann::json> descriptions() override {
        // One reading serves all descriptions of a call, which keeps their power state consistent
        // with each other.
        auto all = readPowerSupplies(paths_.sys);
        std::vector<nlohmann::json> out;
        for (const auto& s : all)
            if (isSystemBattery(s)) out.push_back(powerSourceDescription(s, all));
        return out;
    }

    std::string providingSource() override {
        return providingSourceOf(readPowerSupplies(paths_.sys));
    }

private:
    HostPaths paths_;
};

}  // namespace

std::shared_ptr<PowerSources> makePowerSources(const HostPaths& paths) {
    return std::make_shared<LinuxPowerSources>(paths);
}

}  // namespace velko::platform::linux
