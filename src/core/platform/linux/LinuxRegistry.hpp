#pragma once
// Parsers behind the Linux registry area: DRM cards and their clients for
// "IOAccelerator".

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::linux {

// One DRM client as /proc/PID/fdinfo/FD describes it.
struct DrmClient {
    std::string driver;     // drm-driver
    std::string pdev;       // drm-pdev, the device's bus address; "" when not given
    std::string clientId;   // drm-client-id
    uint64_t engineNs = 0;  // sum of the drm-engine-<name> busy times
    // Drivers that count GPU cycles instead of time (Intel Xe): per engine, the client's busy
    // cycles (drm-cycles-<name>) and the engine's cycle clock (drm-total-cycles-<name>).
    std::map<std::string, uint64_t, std::less<>> cycles;
    std::map<std::string, uint64_t, std::less<>> totalCycles;
};

// Turns the cycle counts of DRM clients into accumulated busy time: each read adds, per engine,
// the busy share of the cycle clock since the previous read (Δcycles ÷ Δtotal-cycles, at most
// 1) times the wall time that passed. A client seen for the first time has 0.
class DrmCycleMeter {
public:
    // The client's busy nanoseconds so far; `key` names the client, `nowNs` the time of reading.
    uint64_t busyNs(const std::string& key, const DrmClient& client, uint64_t nowNs);
    // Forgets the clients not named since the previous call.
    void forgetUnseen();

private:
    struct State {
        std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>>
            last;  // engine → (cycles, total)
        uint64_t atNs = 0;
        double busyNs = 0;
        bool seen = true;
    };
    std::map<std::string, State> clients_;
};

// The DRM usage keys of an fdinfo file; nothing for a descriptor that is no DRM client.
std::optional<DrmClient> parseDrmFdinfo(std::string_view text);

// What the registry shows of one DRM card.
struct DrmCard {
    std::string busAddress;              // basename of the card's device link
    std::optional<std::string> model;    // product name, or a name from the vendor id
    std::optional<int64_t> busyPercent;  // gpu_busy_percent
    std::optional<int64_t> memoryUsed;   // mem_info_vram_used + mem_info_gtt_used
};

// A readable card name from the PCI vendor id ("0x1002" → "AMD GPU"); nothing for an unknown
// vendor.
std::optional<std::string> gpuVendorName(std::string_view vendorId);

// One "IOAccelerator" entry's properties: "model", and "PerformanceStatistics" with the
// busy percent as "Device Utilization %" and the card's memory as "In use system memory".
nlohmann::json acceleratorProperties(const DrmCard& card);

// One per-client child: "IOUserClientCreator" = "pid P, NAME" and one "AppUsage" entry
// whose "accumulatedGPUTime" is the client's summed engine time in nanoseconds.
nlohmann::json acceleratorClient(int32_t pid, std::string_view command, uint64_t engineNs);

}  // namespace velko::platform::linux
