#pragma once
// The machine at a glance as one record: what `velko status --json` prints and the web
// API's /api/status serves. Figures are rounded to a tenth where the document shows
// tenths; keys are the document's own snake_case ones (see StatusRow.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Record.hpp"

namespace velko {

struct StatusCpu {
    double percent = 0;  // user + system
    double user = 0;
    double system = 0;
    std::vector<double> load;  // 1, 5 and 15 minutes
    int64_t cores = 0;
    std::string chip;
    bool operator==(const StatusCpu&) const = default;
};

struct StatusMemory {
    uint64_t used = 0;
    uint64_t total = 0;
    uint64_t swap = 0;  // swap in use
    uint64_t app = 0;
    uint64_t wired = 0;
    uint64_t compressed = 0;
    std::string pressure;  // "Normal", "Warning" or "Critical"
    bool operator==(const StatusMemory&) const = default;
};

// The machine's graphics as one, or one card; only the whole lists its `devices`.
struct StatusGpu {
    double percent = 0;
    std::string name;
    uint64_t memory = 0;  // bytes in use
    std::optional<std::vector<StatusGpu>> devices;
    bool operator==(const StatusGpu&) const = default;
};

// The startup volume's space (0 when there is none) and the disks' rates.
struct StatusDisk {
    double readBps = 0;
    double writeBps = 0;
    uint64_t free = 0;
    uint64_t used = 0;
    uint64_t total = 0;
    bool operator==(const StatusDisk&) const = default;
};

struct StatusNetwork {
    double downBps = 0;
    double upBps = 0;
    std::string interface;  // the interface's display name
    bool operator==(const StatusNetwork&) const = default;
};

struct StatusHeat {
    double cpuC = 0;
    double gpuC = 0;
    double hottestC = 0;
    std::string hottest;  // the hottest sensor's name
    bool operator==(const StatusHeat&) const = default;
};

// Speeds in whole revolutions per minute; a damaged reading saturates instead of
// becoming undefined.
struct StatusFan {
    std::string name;
    int64_t rpm = 0;
    int64_t maxRPM = 0;
    bool manual = false;
    bool operator==(const StatusFan&) const = default;
};

struct StatusPower {
    double cpuW = 0;
    double gpuW = 0;
    double aneW = 0;
    double dramW = 0;
    bool operator==(const StatusPower&) const = default;
};

// The machine's batteries as one, or one battery. `percent` and `health` are empty (null
// in the document) when the battery reports no capacity at all; only one battery has a
// `name`, only the whole lists its `batteries`.
struct StatusBattery {
    std::optional<double> percent;
    bool charging = false;
    bool pluggedIn = false;
    int64_t minutesRemaining = -1;  // -1 when unknown
    std::optional<double> health;
    int64_t cycles = 0;
    double powerW = 0;
    std::optional<std::string> name;
    std::optional<std::vector<StatusBattery>> batteries;
    bool operator==(const StatusBattery&) const = default;
};

struct StatusRow {
    StatusCpu cpu;
    StatusMemory memory;
    StatusGpu gpu;
    StatusDisk disk;
    StatusNetwork network;
    StatusHeat heat;
    std::vector<StatusFan> fans;
    StatusPower power;
    int64_t processes = 0;
    uint64_t apps = 0;
    std::vector<std::string> problems;
    std::optional<StatusBattery> battery;  // absent on a machine without one
    bool operator==(const StatusRow&) const = default;
};

VELKO_JSON(StatusCpu);
VELKO_JSON(StatusMemory);
VELKO_JSON(StatusGpu);
VELKO_JSON(StatusDisk);
VELKO_JSON(StatusNetwork);
VELKO_JSON(StatusHeat);
VELKO_JSON(StatusFan);
VELKO_JSON(StatusPower);
VELKO_JSON(StatusBattery);
VELKO_JSON(StatusRow);

}  // namespace velko
