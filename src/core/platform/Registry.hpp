#pragma once
// The I/O registry: services of a class ("AppleSmartBattery", "IOAccelerator",
// "IOBlockStorageDriver", "AppleDeviceManagementHIDEventService") as property maps.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velko::platform {

// One registry service: its property dictionary and those of its children in the
// service plane. `properties` is null when the entry's properties cannot be read.
struct RegistryEntry {
    nlohmann::json properties;
    std::vector<nlohmann::json> children;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Every service of the class, in registry order; empty when there is none or
    // the lookup fails.
    virtual std::vector<RegistryEntry> services(const std::string& className) = 0;
};

}  // namespace velko::platform
