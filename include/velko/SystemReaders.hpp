#pragma once
// The system readers: one reader per area of the machine, each turning the
// platform's counters into a stats record, and `Sysctl` (named kernel values), which
// they share with the other readers. Registry services are read through the library's
// own `IOKitUtil`.
//
// Readers keep the previous read's counters so they can report rates. None of them
// throws: a failed platform call yields the record's documented defaults.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"

namespace velko {

// Named kernel values ("hw.nperflevels", "machdep.cpu.brand_string", …).
namespace Sysctl {
// An integer value; nothing when the kernel has no such value.
std::optional<int64_t> integer(const std::string& name);
// A text value; nothing when it is missing or empty.
std::optional<std::string> string(const std::string& name);
// The boot instant, in whole seconds; the epoch when it cannot be read.
Instant bootTime();
}  // namespace Sysctl

// Processor load per logical CPU and as a whole.
class CPUReader {
public:
    struct PerfLevel {
        std::string name;
        int64_t count = 0;
        bool operator==(const PerfLevel&) const = default;
    };

    // Reads the brand and the performance levels once.
    CPUReader();
    CPUStats read();

    const std::string& brand() const { return brand_; }
    const std::vector<PerfLevel>& perfLevels() const { return perfLevels_; }

    // "super" for a level name containing "super" in any case, else "efficiency" for
    // one containing "eff", else "performance".
    static std::string kind(std::string_view levelName);

    // The boot moment moves only when the wall clock is set: it is looked at every
    // `bootReads` reads, not on each (its source is the kernel's long statistics file).
    static constexpr int bootReads = 60;

private:
    // Each CPU's tick counters at the previous read.
    struct Ticks {
        uint64_t user = 0, system = 0, idle = 0, nice = 0;
    };
    std::vector<Ticks> previous_;
    std::string brand_;
    std::vector<PerfLevel> perfLevels_;
    Instant boot_ = 0;
    int bootAge_ = 0;
};

// Physical memory use and swap.
class MemoryReader {
public:
    MemoryReader();
    MemoryStats read();
    uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
};

// Graphics utilisation and each process's share of the GPU.
class GPUReader {
public:
    GPUReader() = default;
    GPUStats read();

    // Each process's share of one GPU over the last interval, percent.
    const std::map<int32_t, double>& perProcess() const { return perProcess_; }

    // The process id at the head of an "IOUserClientCreator" text ("pid 512, Safari").
    static std::optional<int32_t> creatorPid(std::string_view creator);

private:
    std::map<int32_t, std::pair<uint64_t, Instant>> lastGPUTime_;
    std::map<int32_t, double> perProcess_;
};

// Average power of the CPU, GPU, neural engine and memory from the energy counters.
class PowerReader {
public:
    PowerReader();
    PowerStats read();
    bool ok() const { return ok_; }
    // Seconds the last reading covered; 0 when it was not valid. Power × this is the
    // energy measured over it.
    double interval() const { return interval_; }

    // A slot for the highest neural-engine power a caller has seen; the reader leaves it alone.
    double maxANE = 0;

private:
    bool ok_ = false;
    double interval_ = 0;
};

// The internal battery, the adapter and the power sources' health.
class BatteryReader {
public:
    BatteryReader() = default;
    BatteryStats read();
};

// Temperatures and fans: the SMC's temperature keys found at construction, with the
// HID temperature sensors as the fallback.
class SensorReader {
public:
    struct TempKey {
        std::string key;
        std::string name;
        std::string category;
        bool operator==(const TempKey&) const = default;
    };

    // Opens the SMC and, when that works, discovers its temperature keys and fans.
    SensorReader();

    SensorStats read() const;
    SensorStats readHIDOnly() const;
    // Any SMC key as a number; nothing when it cannot be read or does not decode.
    static std::optional<double> readKey(const std::string& key);
    static std::optional<std::string> fanName(const std::string& key);
    std::vector<std::string> allKeys() const;
    std::string report() const;
    void discover();

    const std::vector<TempKey>& tempKeys() const { return tempKeys_; }
    int64_t fanCount() const { return fanCount_; }
    bool opened() const { return opened_; }

    // A readable name for an SMC temperature key ("Tp09" → "CPU Performance Core 09").
    static std::string name(std::string_view key);
    // The category of an SMC key from its second character.
    static std::string category(std::string_view key);
    // The category of a HID sensor from its product name.
    static std::string hidCategory(std::string_view product);
    // Strictly between 5 and 130 °C (NaN is not).
    static bool plausible(double celsius);
    // Who runs the fans when no app sets them, in the OS's words ("automatic control").
    static std::string fanOwner();

private:
    std::vector<TempKey> tempKeys_;
    int64_t fanCount_ = 0;
    bool opened_ = false;
};

}  // namespace velko
