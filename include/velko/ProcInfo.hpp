#pragma once
// Facts about one process, or the list of all processes, read through the platform seam.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velko/Instant.hpp"

namespace velko {

// Cumulative resource counters of one process since it started.
struct RawUsage {
    uint64_t cpuNs = 0;       // user + kernel CPU time, ns
    uint64_t footprint = 0;   // physical footprint, bytes
    uint64_t energyNj = 0;    // energy, nJ
    uint64_t diskRead = 0;    // bytes read from disk
    uint64_t diskWrite = 0;   // bytes written to disk
    uint64_t wakeups = 0;     // idle + interrupt wake-ups
    int32_t threads = 0;      // current thread count

    bool operator==(const RawUsage&) const = default;
};

void to_json(nlohmann::json& j, const RawUsage& u);
void from_json(const nlohmann::json& j, RawUsage& u);

// The kernel's full BSD information record (fields the logic uses).
struct BsdInfo {
    int32_t ppid = 0;
    uint64_t startSec = 0;   // start time, seconds since 1970
    uint64_t startUsec = 0;  // and microseconds
    // The start time as an instant.
    Instant startTime() const { return static_cast<double>(startSec) + static_cast<double>(startUsec) / 1e6; }
    bool operator==(const BsdInfo&) const = default;
};

// The kernel's short BSD information record (fields the logic uses).
struct ShortBsdInfo {
    // Values of `status`.
    static constexpr uint32_t idle = 1;      // being created
    static constexpr uint32_t running = 2;
    static constexpr uint32_t sleeping = 3;
    static constexpr uint32_t stopped = 4;   // suspended by a signal or a debugger
    static constexpr uint32_t zombie = 5;    // exited, not yet reaped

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

// Nothing here throws: a process that has gone or that the kernel will not describe
// gives "", nothing, or empty lists, as each function says.
namespace ProcInfo {

// Every live process id above 0, in the kernel's order.
std::vector<int32_t> allPids();
// The executable's absolute path; "" when it cannot be read.
std::string path(int32_t pid);
// The last component of `path` when it is not empty, else the kernel's short name.
std::string name(int32_t pid, const std::string& path);
std::optional<BsdInfo> bsdInfo(int32_t pid);
std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid);
std::optional<int32_t> parent(int32_t pid);
// The cumulative counters; nothing when the kernel refuses them to this caller.
std::optional<RawUsage> usage(int32_t pid);
// (user seconds, system seconds)
std::optional<std::pair<double, double>> userTime(int32_t pid);
// The login name, or the decimal digits of `uid` when the user database has no entry.
// Answers are cached for the life of the process; safe for concurrent callers.
std::string userName(uint32_t uid);
// Both lists empty when the arguments cannot be read.
ProcessArguments arguments(int32_t pid);
std::optional<std::string> cwd(int32_t pid);

// The timebase factor: absolute-time ticks × factor = nanoseconds. Read from the
// platform on first use and kept (read again only when the platform is replaced).
double timebaseFactor();

// Splits a kernel argument area (a 32-bit count in host byte order, the executable
// path, NUL padding, then NUL-terminated strings: the arguments, the environment, an
// empty string and system strings). Anything malformed gives two empty lists.
ProcessArguments parseArgumentArea(std::string_view area);

}  // namespace ProcInfo
}  // namespace velko
