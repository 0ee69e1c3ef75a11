#pragma once
// The sample records shared by the whole library: one `Snapshot` of the machine per
// tick, its per-area records, one `ProcessSample` per process, the `AppGroup`s the
// processes are grouped into, and the `Metric`s by which apps are ranked.
//
// Records are plain values. They are written to JSON under their field names (an
// absent optional left out) and read back strictly: a missing or mistyped required
// key fails the whole read. Derived values are member functions and never written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Record.hpp"

namespace velko {

// "Now" from the platform clock; the default date of a new snapshot and the moment
// of asking for the time-dependent derived values.
Instant currentInstant();

// One logical CPU core.
struct CoreLoad {
    int64_t index = 0;   // position in the kernel's order, from 0
    std::string kind{};  // "performance", "efficiency" or "super"
    double load = 0;     // busy share over the last interval, percent

    bool operator==(const CoreLoad&) const = default;
};

// The processor as a whole.
struct CPUStats {
    double total = 0;  // user + system, percent
    double user = 0;
    double system = 0;
    std::vector<CoreLoad> cores{};
    std::vector<double> loadAverage{0, 0, 0};  // 1, 5 and 15 minutes
    int64_t coreCount = 0;
    int64_t performanceCores = 0;
    int64_t efficiencyCores = 0;
    int64_t superCores = 0;
    double uptime = 0;  // seconds since boot
    std::string brand{};
};

// Physical memory and swap, in bytes.
struct MemoryStats {
    uint64_t total = 0;
    uint64_t used = 0;  // app + wired + compressed
    uint64_t app = 0;
    uint64_t wired = 0;
    uint64_t compressed = 0;
    uint64_t cached = 0;
    uint64_t free = 0;  // total - used, 0 when used exceeds total
    uint64_t swapUsed = 0;
    uint64_t swapTotal = 0;
    int64_t pressureLevel = 1;  // 1 normal, 2 warning, 4 critical
    double pressurePercent = 0;

    // used / total * 100; 0 when total is 0.
    double usedPercent() const;
    // "Normal" below level 2, "Critical" from level 4, "Warning" between.
    std::string pressureLabel() const;
};

// The graphics processor: the busiest card, and every card with its own figures.
struct GPUStats {
    std::string name = "GPU";
    double utilization = 0;
    double renderer = 0;
    double tiler = 0;
    uint64_t memoryUsed = 0;
    int64_t cores = 0;
    std::vector<GPUStats> devices{};  // every card, in registry order; empty without a GPU
};

// Power of the processor complex, watts.
struct PowerStats {
    double cpuW = 0;
    double gpuW = 0;
    double aneW = 0;
    double dramW = 0;
    bool valid = false;  // the four values come from a successful energy reading

    // cpuW + gpuW + aneW (DRAM is not part of the package).
    double packageW() const;
};

// The neural engine.
struct NeuralStats {
    int64_t cores = 16;
    double load = 0;
    double powerW = 0;
    double memoryTrafficMBs = 0;
};

// The internal battery and the power adapter.
struct BatteryStats {
    bool present = false;
    double percent = 0;
    bool isCharging = false;
    bool isPluggedIn = false;
    bool isFull = false;
    int64_t timeRemaining = -1;  // minutes; -1 when unknown
    double powerW = 0;
    double health = 100;  // percent of design capacity, at most 100
    int64_t cycleCount = 0;
    double temperature = 0;       // °C
    int64_t designCapacity = 0;   // mAh
    int64_t maxCapacity = 0;      // mAh
    int64_t currentCapacity = 0;  // mAh
    double voltage = 0;
    double amperage = 0;  // signed as the battery reports it
    int64_t adapterWatts = 0;
    std::string adapterName{};
    std::string condition = "Normal";
    double systemPowerW = 0;
    std::string name{};         // the battery's own name ("BAT0"); "" for the machine's pack
    bool capacityKnown = true;  // false when the battery reports no capacity figure at all
    std::vector<BatteryStats> batteries{};  // each battery of the pack with its own figures
};

// One temperature sensor; identified by `key`.
struct SensorReading {
    std::string key{};
    std::string name{};
    std::string category{};  // "CPU", "Battery", "Wireless", …
    double value = 0;        // °C

    bool operator==(const SensorReading&) const = default;
};

// One fan; identified by `index`.
struct FanReading {
    int64_t index = 0;
    std::string name{};
    double rpm = 0;
    double minRPM = 0;
    double maxRPM = 0;
    double targetRPM = 0;
    bool manual = false;

    // Position of rpm between minRPM and maxRPM, percent 0-100; 0 when the range is empty.
    double percent() const;

    bool operator==(const FanReading&) const = default;
};

// Temperatures and fans.
struct SensorStats {
    std::vector<SensorReading> sensors{};
    std::vector<FanReading> fans{};
    double cpuTemp = 0;
    double gpuTemp = 0;
    double hottest = 0;
    std::string hottestName{};
    double batteryTemp = 0;

    bool hasFans() const { return !fans.empty(); }
};

// Network traffic and the primary interface.
struct NetworkStats {
    double downBps = 0;
    double upBps = 0;
    std::string interface {};  // BSD name; "" when there is none
    std::string interfaceName{};
    std::string address{};
    uint64_t totalIn = 0;
    uint64_t totalOut = 0;
};

// One mounted volume; identified by `path`.
struct VolumeInfo {
    std::string name{};
    std::string path{};
    uint64_t total = 0;
    uint64_t free = 0;
    bool isRemovable = false;
    bool isInternal = false;
    bool isRoot = false;
    std::string format{};
    uint64_t reserved = 0;  // free space kept back from ordinary users: neither free nor used

    // total - free - reserved, as df counts it; 0 when free and reserved exceed total.
    uint64_t used() const;

    bool operator==(const VolumeInfo&) const = default;
};

// Storage.
struct DiskStats {
    double readBps = 0;
    double writeBps = 0;
    std::vector<VolumeInfo> volumes{};

    // The first root volume in list order.
    std::optional<VolumeInfo> root() const;
};

// One process at one sampling moment; identified by `pid`.
struct ProcessSample {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    std::string user{};
    std::string name{};
    std::string path{};  // "" when unknown
    double cpu = 0;      // percent of one core
    uint64_t memory = 0;
    double powerW = 0;
    double gpu = 0;
    double diskReadBps = 0;
    double diskWriteBps = 0;
    uint64_t diskWritten = 0;
    double netInBps = 0;
    double netOutBps = 0;
    int64_t threads = 0;
    Instant startTime = 0;
    double idleWakeups = 0;
    bool suspended = false;
    int32_t responsiblePid = 0;  // itself when none
    double cpuTime = 0;          // seconds over the process's life

    // Started less than 60 seconds before `now` (a process exactly 60 s old is not new).
    bool isNew(Instant now) const;
    bool isNew() const;

    bool operator==(const ProcessSample&) const = default;
};

// The processes of one app; identified by `id`. The first process is the main one.
struct AppGroup {
    std::string id{};
    std::string name{};
    std::optional<std::string> bundleID{};
    std::optional<std::string> bundlePath{};
    std::vector<ProcessSample> processes{};

    // Totals over the processes, added in list order; 0 for an empty group.
    double cpu() const;
    double gpu() const;
    double powerW() const;
    double diskReadBps() const;
    double diskWriteBps() const;
    double netInBps() const;
    double netOutBps() const;
    double idleWakeups() const;
    uint64_t memory() const;
    int64_t threads() const;

    // pid of the first process; 0 when there are none.
    int32_t mainPid() const;
    // Every process runs under a uid below `firstUserId`; true for an empty group.
    bool isSystem(uint32_t firstUserId) const;
    // The same, with the platform's first ordinary user id.
    bool isSystem() const;
    // At least one process, and every process suspended.
    bool suspended() const;
    // The earliest process start; `now` when there are no processes.
    Instant startTime(Instant now) const;
    Instant startTime() const;

    bool operator==(const AppGroup&) const = default;
};

// One sample of the whole machine.
struct Snapshot {
    Instant date = currentInstant();
    CPUStats cpu{};
    MemoryStats memory{};
    GPUStats gpu{};
    PowerStats power{};
    NeuralStats neural{};
    BatteryStats battery{};
    SensorStats sensors{};
    NetworkStats network{};
    DiskStats disk{};
    std::vector<AppGroup> apps{};
    int64_t processCount = 0;
    int64_t threadCount = 0;
};

// The quantities by which apps are ranked, used like an enumeration.
class Metric {
public:
    enum Value : uint8_t { cpu, memory, power, gpu, disk, network };
    static constexpr size_t count = 6;

    constexpr Metric(Value v) : v_(v) {}  // implicit: used like the enumeration
    constexpr operator Value() const { return v_; }

    // Every metric, in listing order.
    static const std::array<Metric, count>& all();
    // The metric whose text is exactly `text` (case-sensitive); nothing otherwise.
    static std::optional<Metric> fromText(std::string_view text);

    // "cpu", "memory", "power", "gpu", "disk", "network".
    const char* text() const;
    // "CPU", "Memory", "Energy", "GPU", "Disk", "Network".
    const char* title() const;
    // The group's ranking value for this metric.
    double value(const AppGroup& group) const;

private:
    Value v_;
};

// JSON forms: keys are the field names; derived values are not written.
VELKO_JSON(CoreLoad);
VELKO_JSON(CPUStats);
VELKO_JSON(MemoryStats);
VELKO_JSON(GPUStats);
VELKO_JSON(PowerStats);
VELKO_JSON(NeuralStats);
VELKO_JSON(BatteryStats);
VELKO_JSON(SensorReading);
VELKO_JSON(FanReading);
VELKO_JSON(SensorStats);
VELKO_JSON(NetworkStats);
VELKO_JSON(VolumeInfo);
VELKO_JSON(DiskStats);
VELKO_JSON(ProcessSample);
VELKO_JSON(AppGroup);
VELKO_JSON(Snapshot);
// A metric is written as its text.
void to_json(nlohmann::json& j, const Metric& v);

}  // namespace velko

// Hashes combine every field in declared order, consistent with equality.
VELKO_HASH(velko::CoreLoad);
VELKO_HASH(velko::SensorReading);
VELKO_HASH(velko::FanReading);
VELKO_HASH(velko::VolumeInfo);
VELKO_HASH(velko::ProcessSample);
VELKO_HASH(velko::AppGroup);
