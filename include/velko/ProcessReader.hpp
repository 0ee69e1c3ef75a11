#pragma once
// The process sampler: one `ProcessSample` per live process per call, with rates over
// the interval since the reader's own previous call, the processes that ended since,
// and two outside sources (per-process GPU shares, counters read with privileges).

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velko/Instant.hpp"
#include "velko/Models.hpp"
#include "velko/RawUsage.hpp"
#include "velko/Record.hpp"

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

VELKO_JSON(EndedProcess);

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

// Cumulative per-process traffic from one source. Totals of different sources (the
// helper's counters, the socket table, the statistics tool) start at different
// moments: rates come only from two readings of the same source.
struct NetTraffic {
    NetTopReader::Counters bytes;  // pid → (bytes in, bytes out), cumulative
    std::string source;
    // The source was not read again this time: these are the totals of its last read,
    // and the rates over the span before that read stand until the next one.
    bool repeated = false;
};

// What the process table said of a live process this tick.
struct ProcessActivity {
    int32_t pid = 0;
    Instant startTime = 0;  // 0: not known
    // A single-threaded process's scheduler count (run time, times put on a CPU): the
    // same figures at two ticks mean it did not run in between. Absent: not known.
    std::optional<std::pair<uint64_t, uint64_t>> scheduled;
};

// Per-process TCP traffic from the system's socket table: each socket's byte counters,
// credited to the process holding its descriptor. A closed socket's bytes stay with its
// process until the process ends, so a process's totals never fall.
//
// The table is read whole at every read, so a sleeping process's traffic (the kernel
// receives for it) is counted. Descriptors are looked at only where they can have
// changed, and listed only while the table holds sockets no process is credited with:
// a new process, one that ran since its last look and whose descriptor count changed,
// or the holders of sockets that left the table.
//
// Reading the table costs the kernel about a microsecond per socket. Where that makes
// the pass cost more than `passBudgetPerProcess` for each live process (and more than
// `passBudgetFloor`), the table is read only every few calls, at most
// `maxCallsBetweenReads` apart, so that the average stays within it; the calls between
// answer the last totals again (`repeated`).
class SocketTrafficReader {
public:
    static constexpr const char* source = "sockets";
    // Sockets no process was seen holding are searched for among the readable processes
    // that ran since their last listing at most once in this many reads.
    static constexpr int fullSearchEvery = 30;
    // CPU seconds a read may cost on average, per live process; a read that costs
    // less than `passBudgetFloor` is cheap enough at any count.
    static constexpr double passBudgetPerProcess = 2e-6;
    static constexpr double passBudgetFloor = 1e-3;
    static constexpr int maxCallsBetweenReads = 20;
    // false: the table is read at every call, whatever it costs.
    bool paced = true;

    // `pids` are the live processes. Nothing when the system has no socket table or its
    // table could not be read whole this time (the totals stand until the next read).
    std::optional<NetTraffic> read(const std::vector<int32_t>& pids);
    // The same with what the process table knows of them, which spares looking at the
    // descriptors of processes that have not run.
    std::optional<NetTraffic> read(const std::vector<ProcessActivity>& processes);
    // Whether the last read found a socket table on this system.
    bool available() const { return available_; }
    // How many processes' descriptors the last read listed.
    size_t listedLastRead() const { return listedLastRead_; }
    // How many processes' descriptor counts the last read looked at.
    size_t countedLastRead() const { return countedLastRead_; }
    // Calls from the last read of the table to the next one.
    int readEvery() const { return readEvery_; }

private:
    using Scheduled = std::optional<std::pair<uint64_t, uint64_t>>;
    struct Socket {
        int32_t owner = 0;  // the process credited with it; 0 while not known
        uint64_t received = 0, sent = 0;
        // What earlier owners were credited with already.
        uint64_t creditedIn = 0, creditedOut = 0;
        uint64_t seenAt = 0;    // the read that last found it in the table
        bool searched = false;  // no readable process holds it
    };
    struct Process {
        Instant startTime = 0;
        std::optional<size_t> descriptors;  // count at its last look
        std::vector<uint64_t> inodes;       // its sockets of every kind at its last listing
        Scheduled checked;                  // its scheduler count at its last look
        Scheduled listedAt;                 // and at its last listing
        bool stale = false;                 // its descriptors changed since its listing
        bool readable = true;
        uint64_t closedIn = 0, closedOut = 0;  // from sockets it no longer holds
    };

    std::optional<NetTraffic> readTable(const std::vector<ProcessActivity>& processes);
    void list(int32_t pid, Process& process, std::vector<uint64_t> inodes);
    void release(int32_t pid, Process& process, uint64_t inode);

    bool available_ = true;
    size_t listedLastRead_ = 0;
    size_t countedLastRead_ = 0;
    uint64_t reads_ = 0;
    uint64_t lastFullSearch_ = 0;
    uint64_t calls_ = 0;
    uint64_t nextReadAt_ = 0;  // the call that reads the table next
    int readEvery_ = 1;
    std::optional<NetTraffic> last_;
    std::unordered_map<uint64_t, Socket> sockets_;  // by inode: the TCP table's sockets
    // By inode: the processes seen holding it, the first seen first.
    std::unordered_map<uint64_t, std::vector<int32_t>> holders_;
    std::unordered_map<int32_t, Process> processes_;
};

// Every live process id above 0, in the kernel's order.
std::vector<int32_t> allProcessIds();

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
    using EnergyHook = std::function<bool(std::unordered_map<int32_t, RawUsage>&,
                                          const std::map<int32_t, double>&, Instant)>;
    // Per-process traffic of the live processes; nothing to fall back to the system's own
    // source (the socket table, else the statistics tool).
    using NetHook = std::function<std::optional<NetTraffic>(const std::vector<int32_t>&)>;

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
    // Only who each process is (parent, user, name, path, start, state): no counters,
    // rates or traffic. For a look that groups processes and shows nothing they use; the
    // user is the owner of the process's records (see `ProcessTable::identityRecord`).
    bool identityOnly = false;
    // Unset: no GPU shares. Setting replaces the previous hook.
    GpuHook gpuPerProcess;
    // Asked once per call with every pid whose counters were refused, in listing order.
    PrivilegedHook privilegedUsage;
    // Defaults to the hardware layer's responsible-process function.
    ResponsibleLookup responsiblePid;
    // Unset: energy only as the kernel reports it.
    EnergyHook energyPerProcess;
    // Unset, or answering nothing: the system's own source.
    NetHook netTraffic;

    // The system's own per-process traffic: the socket table where the system has one,
    // else the statistics tool; nothing when neither answered this time.
    std::optional<NetTraffic> systemTraffic(const std::vector<ProcessActivity>& processes);

private:
    std::vector<ProcessSample> sampleOf(const std::vector<int32_t>& pids);

    struct Prev {
        RawUsage usage{};
        std::pair<uint64_t, uint64_t> net{0, 0};
        Instant date = 0;
        // Where `net` came from and when it was read; a read that gave no figures
        // keeps the previous ones, so the next rate spans both intervals.
        std::string netSource;
        Instant netDate = 0;
        bool full = true;                    // false: only the counters open to every user
        double netInBps = 0, netOutBps = 0;  // the rates `net` gave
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
    SocketTrafficReader sockets_;
    Instant lastNetAt_ = 0;  // when the network source was last read
};

}  // namespace velko

VELKO_HASH(velko::EndedProcess);
