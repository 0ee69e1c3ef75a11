#pragma once
// A process's cumulative resource counters, as the process sampler keeps them and the
// helper hands them to readers that may not read other users' processes.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "velko/Record.hpp"

namespace velko {

// Cumulative resource counters of one process since it started.
struct RawUsage {
    uint64_t cpuNs = 0;      // user + kernel CPU time, ns
    uint64_t footprint = 0;  // physical footprint, bytes
    uint64_t energyNj = 0;   // energy, nJ
    uint64_t diskRead = 0;   // bytes read from disk
    uint64_t diskWrite = 0;  // bytes written to disk
    uint64_t wakeups = 0;    // idle + interrupt wake-ups
    int32_t threads = 0;     // current thread count

    bool operator==(const RawUsage&) const = default;
};

VELKO_JSON(RawUsage);

// The counters of one process now; nothing when it has gone or the kernel refuses
// them to this caller.
std::optional<RawUsage> processUsage(int32_t pid);

}  // namespace velko
