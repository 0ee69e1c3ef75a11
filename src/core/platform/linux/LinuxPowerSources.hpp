#pragma once
// Parsers behind the Linux power-source area and the registry's battery entry:
// /sys/class/power_supply/NAME/uevent translated into the battery vocabulary.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::linux {

// One power_supply device: its directory name and its uevent properties, keyed
// without the "POWER_SUPPLY_" prefix ("STATUS", "CHARGE_FULL", …).
struct PowerSupply {
    std::string name;
    std::map<std::string, std::string, std::less<>> props;

    std::optional<std::string> text(std::string_view key) const;
    std::optional<int64_t> integer(std::string_view key) const;
};

// A uevent file ("POWER_SUPPLY_STATUS=Discharging" lines) as a supply named `name`.
PowerSupply parsePowerSupplyUevent(std::string name, std::string_view text);

// Every supply under `sysRoot`/class/power_supply, in name order.
std::vector<PowerSupply> readPowerSupplies(const std::string& sysRoot);

// A battery of the machine itself (type "Battery", not scoped to a peripheral device).
bool isSystemBattery(const PowerSupply& s);

// An external supply of the machine (mains or USB-C adapter, not a peripheral's own).
bool isExternalSupply(const PowerSupply& s);

// Whether the machine runs on external power: any external supply online; without
// one listed, a battery that is not discharging.
bool onExternalPower(const std::vector<PowerSupply>& all);

// The "AppleSmartBattery" properties of one battery: capacities in mAh from charge_*
// (µAh) or from energy_* (µWh) through the design voltage; temperature in hundredths
// of °C; voltage in mV; current in mA, negative while discharging (the direction comes
// from the status, as drivers disagree on the sign of current_now; drivers that report
// power_now instead have it divided by the voltage); times in minutes where the driver
// gives them, and "TimeRemaining" estimated from charge ÷ current while discharging.
nlohmann::json smartBatteryProperties(const PowerSupply& battery, const std::vector<PowerSupply>& all);

// The power-source description of one battery; "BatteryHealth" is the driver's health
// text when it reports a definite one.
nlohmann::json powerSourceDescription(const PowerSupply& battery, const std::vector<PowerSupply>& all);

// "AC Power" on external power or without a battery, else "Battery Power".
std::string providingSourceOf(const std::vector<PowerSupply>& all);

}  // namespace velko::platform::linux
