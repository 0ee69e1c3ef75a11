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

// Every supply under `sysRoot`/class/power_supply, in name order; values missing from
// uevent (or a missing uevent) are taken from the attribute files.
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
// gives them, else estimated in the battery's own units: "TimeRemaining" = now ÷ rate
// while discharging, "AvgTimeToFull" = (full − now) ÷ rate while charging (µWh ÷ µW or
// µAh ÷ µA). The percent is held to 0–100; damaged (negative) figures count as absent.
nlohmann::json smartBatteryProperties(const PowerSupply& battery,
                                      const std::vector<PowerSupply>& all);

// Several batteries (BAT0 + BAT1) as one pack: energies summed (charge-reporting batteries
// converted through their design voltage), the power of the batteries moving in the pack's
// direction summed, charging when either charges, else discharging when either discharges.
// No percent or time of its own: both follow from the sums. One battery is itself.
PowerSupply combinedBattery(const std::vector<const PowerSupply*>& batteries);

// The "AppleSmartBattery" properties of the machine's batteries as one pack, with
// "Batteries" listing each battery's own properties and its "Name"; null without a battery.
nlohmann::json machineBatteryProperties(const std::vector<PowerSupply>& all);

// The power-source description of one battery; "BatteryHealth" is the driver's health
// text when it reports a definite one.
nlohmann::json powerSourceDescription(const PowerSupply& battery,
                                      const std::vector<PowerSupply>& all);

// "AC Power" on external power or without a battery, else "Battery Power".
std::string providingSourceOf(const std::vector<PowerSupply>& all);

}  // namespace velko::platform::linux
