#pragma once
// Facts about one process, or the list of all processes, read through the platform seam.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
    bool operator==(const BsdInfo&) const = default;
};

// The kernel's short BSD information record (fields the logic uses).
struct ShortBsdInfo {
    int32_t ppid = 0;
    uint32_t status = 0;  // process state as the kernel gives it (SZOMB = 5 marks a zombie)
    uint32_t uid = 0;
    bool operator==(const ShortBsdInfo&) const = default;
};

struct ProcessArguments {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool operator==(const ProcessArguments&) const = default;
};

namespace ProcInfo {

std::vector<int32_t> allPids();
std::string path(int32_t pid);
std::string name(int32_t pid, const std::string& path);
std::optional<BsdInfo> bsdInfo(int32_t pid);
std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid);
std::optional<int32_t> parent(int32_t pid);
std::optional<RawUsage> usage(int32_t pid);
// (user seconds, system seconds)
std::optional<std::pair<double, double>> userTime(int32_t pid);
std::string userName(uint32_t uid);
ProcessArguments arguments(int32_t pid);
std::optional<std::string> cwd(int32_t pid);

}  // namespace ProcInfo
}  // namespace velko
