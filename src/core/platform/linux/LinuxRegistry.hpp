#pragma once
// Parsers behind the Linux registry area: DRM cards and their clients for
// "IOAccelerator".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::linux {

// One DRM client as /proc/PID/fdinfo/FD describes it.
struct DrmClient {
    std::string driver;    // drm-driver
    std::string pdev;      // drm-pdev, the device's bus address; "" when not given
    std::string clientId;  // drm-client-id
    uint64_t engineNs = 0; // sum of the drm-engine-<name> busy times
};

// The DRM usage keys of an fdinfo file; nothing for a descriptor that is no DRM client.
std::optional<DrmClient> parseDrmFdinfo(std::string_view text);

// What the registry shows of one DRM card.
struct DrmCard {
    std::string busAddress;               // basename of the card's device link
    std::optional<std::string> model;     // product name, or a name from the vendor id
    std::optional<int64_t> busyPercent;   // gpu_busy_percent
    std::optional<int64_t> memoryUsed;    // mem_info_vram_used + mem_info_gtt_used
};

// A readable card name from the PCI vendor id ("0x1002" → "AMD GPU"); nothing for an unknown vendor.
std::optional<std::string> gpuVendorName(std::string_view vendorId);

// One "IOAccelerator" entry's properties: "model", and "PerformanceStatistics" with the
// busy percent as "Device Utilization %" and the card's memory as "In use system memory".
nlohmann::json acceleratorProperties(const DrmCard& card);

// One per-client child: "IOUserClientCreator" = "pid P, NAME" and one "AppUsage" entry
// whose "accumulatedGPUTime" is the client's summed engine time in nanoseconds.
nlohmann::json acceleratorClient(int32_t pid, std::string_view command, uint64_t engineNs);


}  // namespace velko::platform::linux
