#pragma once
// Bluetooth devices the machine knows, with their battery levels: single-battery
// devices (mice, keyboards, trackpads) and earbuds with left, right and case
// batteries. Two sources are combined: the system profiler's Bluetooth report and
// the battery percentages accessories publish in the registry. Where the profiler
// does not exist, the same report is assembled from BlueZ's `bluetoothctl`.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Record.hpp"

namespace velko {

struct BluetoothDevice {
    std::string name{};
    std::string address{};  // as reported; "" when the report has none
    std::string kind{};  // as reported; "Device" when none; "Accessory" for registry-only devices
    bool connected = false;
    std::optional<int64_t> main{};       // single-battery devices
    std::optional<int64_t> left{};       // left earbud
    std::optional<int64_t> right{};      // right earbud
    std::optional<int64_t> caseLevel{};  // charging case

    // The name followed directly by the address.
    std::string id() const { return name + address; }
    // At least one battery level is known.
    bool hasBattery() const { return main || left || right || caseLevel; }

    bool operator==(const BluetoothDevice&) const = default;
};

// Absent battery levels are left out.
VELKO_JSON(BluetoothDevice);

class BluetoothReader {
public:
    // Every known device: connected ones of the report, then not-connected ones, then
    // accessories found only in the registry. Empty when the report gives nothing
    // usable (the registry is then not consulted). Blocks for the profiler run, up
    // to 20 seconds; keeps no state.
    std::vector<BluetoothDevice> read() const;

    // The devices of a profiler report given as text: connected ones, then not-connected
    // ones, each in report order. Nothing (an unusable report) unless it is a JSON object
    // with a non-empty "SPBluetoothDataType" array of objects; malformed entries are
    // skipped one by one.
    static std::optional<std::vector<BluetoothDevice>> parseReport(std::string_view text);
    static std::optional<std::vector<BluetoothDevice>> fromReport(
        const nlohmann::ordered_json& report);

    // Merges the registry's accessories ("AppleDeviceManagementHIDEventService"
    // property maps with "Product" and "BatteryPercent") into `devices`.
    static void mergeRegistry(std::vector<BluetoothDevice>& devices,
                              const std::vector<nlohmann::json>& services);

    // A battery level as the report writes it: text such as "85%", every "%" removed,
    // read as a decimal integer with an optional sign; nothing for anything else.
    static std::optional<int64_t> percent(const nlohmann::ordered_json& value);

    // ---- BlueZ ----

    // The addresses listed by `bluetoothctl devices`, in order, each validated.
    static std::vector<std::string> bluezAddresses(std::string_view devicesOutput);
    // "AA:BB:CC:DD:EE:FF": six pairs of hex digits separated by colons.
    static bool isAddress(std::string_view text);
    // A profiler-shaped report built from the `bluetoothctl info` output of each device,
    // in the order given. Devices that are neither connected nor paired (strangers
    // seen in a scan) are left out.
    static nlohmann::ordered_json bluezReport(const std::vector<std::string>& infoOutputs);
    // The report's "device_minorType" for a BlueZ icon name, or else for a class of
    // device; nothing when neither says.
    static std::optional<std::string> bluezKind(std::string_view icon,
                                                std::optional<uint32_t> deviceClass);
};

}  // namespace velko

VELKO_HASH(velko::BluetoothDevice);
