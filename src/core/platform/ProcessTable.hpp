#pragma once
// The process table: process ids, executable paths, BSD-style records, resource counters,
// argument areas, working directories, and the user database.
//
// Every operation answers for one process at the moment of the call. A process that has
// gone, or that the kernel will not describe to this caller, gives nothing; no operation
// throws. Texts are the kernel's bytes as they stand; the logic decodes them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Clock.hpp"

namespace velko::platform {

// The kernel's full BSD information record (fields the logic uses).
struct BsdInfo {
    int32_t ppid = 0;
    uint64_t startSec = 0;   // start time, seconds since 1970
    uint64_t startUsec = 0;  // and microseconds
    // The start time as an instant.
    Instant startTime() const {
        return static_cast<double>(startSec) + static_cast<double>(startUsec) / 1e6;
    }
    bool operator==(const BsdInfo&) const = default;
};

// The kernel's short BSD information record (fields the logic uses).
struct ShortBsdInfo {
    // Values of `status`.
    static constexpr uint32_t idle = 1;  // being created
    static constexpr uint32_t running = 2;
    static constexpr uint32_t sleeping = 3;
    static constexpr uint32_t stopped = 4;  // suspended by a signal or a debugger
    static constexpr uint32_t zombie = 5;   // exited, not yet reaped

    int32_t ppid = 0;
    uint32_t status = 0;  // process state as the kernel gives it
    uint32_t uid = 0;     // real user id

    bool isStopped() const { return status == stopped; }
    bool isZombie() const { return status == zombie; }
    bool operator==(const ShortBsdInfo&) const = default;
};

// Command-line arguments and environment entries ("NAME=value") of a process.
struct ProcessArguments {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool operator==(const ProcessArguments&) const = default;
};

// The task record: the fields the logic reads.
struct TaskInfo {
    int32_t threadCount = 0;
    bool operator==(const TaskInfo&) const = default;
};

// Resource usage, version 6: the fields the logic reads. Times are in absolute-time
// ticks (see `Timebase`), sizes in bytes, energy in nanojoules.
struct ResourceUsageV6 {
    uint64_t userTime = 0;
    uint64_t systemTime = 0;
    uint64_t pkgIdleWakeups = 0;
    uint64_t interruptWakeups = 0;
    uint64_t physFootprint = 0;
    uint64_t diskBytesRead = 0;
    uint64_t diskBytesWritten = 0;
    uint64_t energyNj = 0;
    uint64_t billedEnergy = 0;
    bool operator==(const ResourceUsageV6&) const = default;
};

// Resource usage, version 4: CPU time split by mode, in absolute-time ticks.
struct ResourceUsageV4 {
    uint64_t userTime = 0;
    uint64_t systemTime = 0;
    bool operator==(const ResourceUsageV4&) const = default;
};

// The machine's absolute-time base: ticks × numer ÷ denom = nanoseconds.
struct Timebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
    bool operator==(const Timebase&) const = default;
};

// A process's argument area. A kernel that hands out the raw area gives its bytes:
// a 32-bit argument count in host byte order, the executable path, NUL padding, then
// NUL-terminated arguments, environment entries, an empty string and system strings.
// A kernel that keeps arguments and environment apart gives them already split.
using ArgumentArea = std::variant<std::string, ProcessArguments>;

// What one sampling pass reads of one process, read together so that a backend can
// consult each of its sources once. Each record is absent when its own query fails.
// How much a thread has been scheduled: nanoseconds run and times put on a CPU. Equal
// counts in two records mean the thread did not run in between.
struct SchedulerCount {
    uint64_t ranNs = 0;
    uint64_t runs = 0;
    bool operator==(const SchedulerCount&) const = default;
};

struct ProcessRecord {
    std::optional<ShortBsdInfo> shortBsd;
    std::optional<BsdInfo> bsd;
    std::optional<TaskInfo> task;
    std::optional<ResourceUsageV6> usage;  // absent when the kernel refuses it
    std::optional<std::string> name;       // the kernel's short name
    // When `usage` is refused: the part of it the kernel shows every user (CPU time and
    // memory, with disk and energy counters 0), where it shows any. Absent otherwise.
    std::optional<ResourceUsageV6> openUsage;
    // A single-threaded process's count, where the system keeps one: while it stays the
    // same the process has not run, so nothing it alone changes (its descriptors, its
    // counters) can have changed. Absent for a process with more threads.
    std::optional<SchedulerCount> scheduled;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Every process id in the kernel's order; entries of 0 or below may occur and are
    // the caller's to drop. Empty when the list cannot be read.
    virtual std::vector<int32_t> listAllPids() = 0;
    // The executable's absolute path.
    virtual std::optional<std::string> pidPath(int32_t pid) = 0;
    // The kernel's short process name.
    virtual std::optional<std::string> processName(int32_t pid) = 0;
    virtual std::optional<BsdInfo> bsdInfo(int32_t pid) = 0;
    virtual std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid) = 0;
    virtual std::optional<TaskInfo> taskInfo(int32_t pid) = 0;
    // Nothing when the kernel refuses the query (another user's process, unprivileged).
    virtual std::optional<ResourceUsageV6> resourceUsageV6(int32_t pid) = 0;
    virtual std::optional<ResourceUsageV4> resourceUsageV4(int32_t pid) = 0;
    virtual std::optional<ArgumentArea> argumentArea(int32_t pid) = 0;
    // The current directory's path.
    virtual std::optional<std::string> currentDirectory(int32_t pid) = 0;
    // The login name of the user database's entry for `uid`; nothing when there is none.
    virtual std::optional<std::string> userName(uint32_t uid) = 0;
    virtual Timebase timebase() = 0;

    // The records of one process at once. The default asks each query in turn; a
    // backend whose queries share sources answers them from one read of each.
    virtual ProcessRecord processRecord(int32_t pid) {
        return ProcessRecord{shortBsdInfo(pid),
                             bsdInfo(pid),
                             taskInfo(pid),
                             resourceUsageV6(pid),
                             processName(pid),
                             {},
                             {}};
    }

    // Who a process is, without its counters: `shortBsd`, `bsd`, `task` and `name`. A
    // backend may take the user from the owner of the process's records, which is its
    // effective user (root for a process that may not be inspected) rather than the real
    // one. The default is the whole record less its counters.
    virtual ProcessRecord identityRecord(int32_t pid) {
        ProcessRecord record = processRecord(pid);
        record.usage.reset();
        record.openUsage.reset();
        record.scheduled.reset();
        return record;
    }
};

}  // namespace velko::platform
