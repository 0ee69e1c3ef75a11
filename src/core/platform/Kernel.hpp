#pragma once
// Named kernel values (answered by their macOS sysctl names) and host statistics:
// per-CPU ticks, VM page counts, swap, load average, boot time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

// Cumulative processor time of one logical CPU, in scheduler ticks.
struct CPUTicks {
    uint64_t user = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t nice = 0;
};

// Virtual-memory page counts (pages of `Kernel::pageSize` bytes).
struct VMStatistics {
    uint64_t freePages = 0;
    uint64_t wiredPages = 0;
    uint64_t internalPages = 0;    // anonymous memory
    uint64_t externalPages = 0;    // file-backed memory
    uint64_t purgeablePages = 0;   // anonymous memory the system may discard
    uint64_t compressorPages = 0;  // pages occupied by the memory compressor
};

// "vm.swapusage", in bytes.
struct SwapUsage {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t used = 0;
    uint64_t pageSize = 0;
    bool encrypted = false;
};

// The memory figures of one moment, read together so that a backend can consult its
// source once: what `vmStatistics`, `swapUsage` and the integer values
// "kern.memorystatus_vm_pressure_level" and "kern.memorystatus_level" answer.
struct MemoryRecord {
    std::optional<VMStatistics> vm;
    std::optional<SwapUsage> swap;
    std::optional<int64_t> pressureLevel;
    std::optional<int64_t> availableLevel;
};

class Kernel {
public:
    virtual ~Kernel() = default;

    // An integer kernel value by name ("hw.nperflevels", "hw.perflevel0.logicalcpu",
    // "hw.memsize", "kern.memorystatus_level", …); nothing when the machine has no such value.
    virtual std::optional<int64_t> intValue(const std::string& name) = 0;
    // A text kernel value by name ("machdep.cpu.brand_string", "hw.model",
    // "hw.perflevel0.name", …); nothing when missing or empty.
    virtual std::optional<std::string> stringValue(const std::string& name) = 0;
    // "vm.swapusage"; nothing when it cannot be read.
    virtual std::optional<SwapUsage> swapUsage() = 0;

    // Per-CPU processor ticks, one entry per logical CPU in kernel order; nothing on failure.
    virtual std::optional<std::vector<CPUTicks>> cpuTicks() = 0;
    // The 1, 5 and 15 minute load averages; nothing on failure.
    virtual std::optional<std::array<double, 3>> loadAverage() = 0;
    // Whole seconds of the boot instant; 0 (the epoch) when it cannot be read.
    virtual int64_t bootTime() = 0;
    // VM page counts; nothing on failure.
    virtual std::optional<VMStatistics> vmStatistics() = 0;
    // The kernel's page size in bytes.
    virtual uint64_t pageSize() = 0;

    // The memory figures at once. The default asks each query in turn.
    virtual MemoryRecord memoryRecord() {
        return MemoryRecord{vmStatistics(), swapUsage(),
                            intValue("kern.memorystatus_vm_pressure_level"),
                            intValue("kern.memorystatus_level")};
    }
};

}  // namespace velko::platform
