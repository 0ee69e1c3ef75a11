#pragma once
// "IOBlockStorageDriver" services from /proc/diskstats: one per whole disk, with
// "Statistics" {"Bytes (Read)", "Bytes (Write)"}.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.hpp"
#include "platform/System.hpp"

namespace velko::platform::linux {

struct DiskCounters {
    std::string name;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
};

// Every row of /proc/diskstats; sectors there are 512 bytes whatever the device.
std::vector<DiskCounters> parseDiskStats(std::string_view text);

// Keeps the rows that are physical whole disks: `isWholeDisk` says whether the name
// is under /sys/block; loop, RAM and zram devices and stacked devices (device
// mapper, md, whose `slaves` are other disks) would count the same bytes twice.
std::vector<RegistryEntry> blockStorageDrivers(
    const std::vector<DiskCounters>& rows,
    const std::function<bool(const std::string&)>& isWholeDisk,
    const std::function<bool(const std::string&)>& isStacked);

// The registry answer for this machine under `paths`.
std::vector<RegistryEntry> blockStorageDrivers(const HostPaths& paths);

}  // namespace velko::platform::linux
