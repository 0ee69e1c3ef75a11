#pragma once
// The machine's temperature sensors as (name, °C) pairs, named so that the
// sensor categories recognise them: a CPU's sensors carry "CPU", a GPU's
// "GPU", a drive's "NAND", a battery's "Battery".

#include <string>
#include <string_view>
#include <vector>

namespace cvelko {

struct TemperatureSensor {
    std::string name;
    double celsius = 0;
};

// The word a sensor chip's readings are named under ("CPU", "GPU", "NAND",
// "Battery"), or empty for a chip of another kind.
std::string_view chipKind(std::string_view chip);

// Every readable hwmon temperature (temp*_input, named by temp*_label), then
// every thermal zone that is not also an hwmon device, in sysfs order. Values
// are not filtered.
std::vector<TemperatureSensor> linuxTemperatureSensors(const std::string& sysRoot);

}  // namespace cvelko
