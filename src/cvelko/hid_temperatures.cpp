// Temperature sensors for the C interface. On Linux the sensors come from
// sysfs (hwmon and thermal zones) rather than an HID event service.

#include <cstring>

#include "config.hpp"
#include "cvelko/velko.h"
#include "temperature_sensors.hpp"

namespace {

// Cuts `name` to fit `slot` bytes with its NUL, never inside a UTF-8 sequence.
void copyName(const std::string& name, char* slot, std::size_t slotSize) {
    std::size_t n = name.size() < slotSize - 1 ? name.size() : slotSize - 1;
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::memcpy(slot, name.data(), n);
    slot[n] = '\0';
}

}  // namespace

extern "C" int32_t velko_hid_temperatures(char* names, int32_t nameSize, double* values,
                                          int32_t max) {
    if (names == nullptr || values == nullptr || nameSize <= 0 || max <= 0) return 0;
    int32_t count = 0;
    for (const auto& sensor : cvelko::linuxTemperatureSensors(cvelko::sysRoot())) {
        if (count >= max) break;
        if (!(sensor.celsius > 0 && sensor.celsius < 150)) continue;
        copyName(sensor.name,
                 names + static_cast<std::size_t>(count) * static_cast<std::size_t>(nameSize),
                 static_cast<std::size_t>(nameSize));
        values[count] = sensor.celsius;
        ++count;
    }
    return count;
}
