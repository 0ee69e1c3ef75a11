#pragma once
// The process sampler: one `ProcessSample` per live process per call, with rates over
// the interval since the reader's own previous call, the processes that ended since,
// and two outside sources (per-process GPU shares, counters read with privileges).

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"
#include "velko/ProcInfo.hpp"

namespace velko {

// A process that has gone: its last sample and the moment of the call at which it was
// first missing.
struct EndedProcess {
    ProcessSample sample{};
    Instant ended = 0;

    // "<pid>-<ended>", the instant in its shortest round-tripping decimal form with at
    // least one digit after the point (process 42 ended at 7.5 s: "42-7.5").
    std::string id() const;
    // Seconds from the process's start to its end.
    double ranFor() const;

    bool operator==(const EndedProcess&) const = default;
};

void to_json(nlohmann::json& j, const EndedProcess& v);
void from_json(const nlohmann::json& j, EndedProcess& v);

// Per-process network traffic from the system's network statistics tool.
class NetTopReader {
public:
    // pid → (bytes in, bytes out), cumulative.
    using Counters = std::map<int32_t, std::pair<uint64_t, uint64_t>>;

    // One run of the tool for every process; empty when the tool is missing, fails or
    // times out.
    Counters read();

    // The tool's comma-separated output: a header line, then "name.pid,in,out,…".
    static Counters parse(std::string_view output);
};

// Not safe for concurrent use: one sampling thread at a time.
class ProcessReader {
public:
    // GPU percent per process over the interval just ended.
    using GpuHook = std::function<std::map<int32_t, double>()>;
    // Counters of the given processes, read by someone allowed to (the helper).
    using PrivilegedHook = std::function<std::map<int32_t, RawUsage>(const std::vector<int32_t>&)>;
    // The process responsible for a pid (the app that launched it); below 1 when none.
    using ResponsibleLookup = std::function<int32_t(int32_t)>;
    // Fills in energy figures the kernel does not keep per process, given every
    // process's counters of this call, their GPU shares and the call's moment; true
    // when it did.
    using EnergyHook =
        std::function<bool(std::unordered_map<int32_t, RawUsage>&, const std::map<int32_t, double>&, Instant)>;

    ProcessReader();

    // One sample per live process that could be identified, in the kernel's listing
    // order. Updates the previous counters, the last samples and the ended list.
    std::vector<ProcessSample> sample();
    // The samples of `wanted` and of every process their grouping looks at (parents,
    // responsible processes and the members of their session units, up the chain), in
    // the kernel's listing order; the rest of the table is not read. Meant for a reader
    // of its own, used once: the processes left out count as ended.
    std::vector<ProcessSample> sampleFor(const std::vector<int32_t>& wanted);

    // Processes seen at an earlier call and gone since, newest first; an entry stays
    // 600 seconds.
    const std::vector<EndedProcess>& ended() const { return ended_; }

    // Whether per-process network traffic is read (the tool's run is the slowest step).
    bool netEnabled = true;
    // Unset: no GPU shares. Setting replaces the previous hook.
    GpuHook gpuPerProcess;
    // Asked once per call with every pid whose counters were refused, in listing order.
    PrivilegedHook privilegedUsage;
    // Defaults to the hardware layer's responsible-process function.
    ResponsibleLookup responsiblePid;
    // Unset: energy only as the kernel reports it.
    EnergyHook energyPerProcess;

private:
    std::vector<ProcessSample> sampleOf(const std::vector<int32_t>& pids);

    struct Prev {
        RawUsage usage{};
        std::pair<uint64_t, uint64_t> net{0, 0};
        Instant date = 0;
        bool full = true;  // false: only the counters open to every user
    };
    // Identity of a process that does not change while it lives: read again only when
    // the pid's start time or kernel name changes (a new process, or an exec).
    struct Identity {
        Instant startTime = 0;
        std::string kernelName;
        std::string path;
        std::string name;
    };

    std::unordered_map<int32_t, Prev> prev_;
    std::vector<EndedProcess> ended_;
    std::unordered_map<int32_t, ProcessSample> lastSeen_;
    std::unordered_map<int32_t, Identity> identities_;
    NetTopReader netTop_;
};

}  // namespace velko

template <>
struct std::hash<velko::EndedProcess> {
    size_t operator()(const velko::EndedProcess& v) const noexcept;
};
