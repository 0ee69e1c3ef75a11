#pragma once
// The I/O registry: services of a class ("AppleSmartBattery", "IOAccelerator", "IOBlockStorageDriver", "AppleDeviceManagementHIDEventService") as property maps.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Registry {
public:
    virtual ~Registry() = default;
};

}  // namespace velko::platform
