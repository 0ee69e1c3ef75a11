#pragma once
// Bytes sent and received by every process and control group, counted in the kernel by a
// small BPF program the helper loads at start. Only root can load it, and only a kernel
// with type information (BTF) and BPF trampolines accepts it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velko::helper {

struct NetBytes {
    uint64_t sent = 0;
    uint64_t received = 0;
};

struct ProcessNetBytes {
    int32_t pid = 0;
    NetBytes bytes;
};

struct CgroupNetBytes {
    uint64_t id = 0;   // the cgroup v2 id, the inode number of the group's folder
    std::string path;  // below the cgroup v2 mount ("/system.slice/x.service"); empty if unknown
    NetBytes bytes;
};

struct NetUsage {
    std::vector<ProcessNetBytes> processes;
    std::vector<CgroupNetBytes> cgroups;
};

// Counters since each process started (since the program was loaded for processes that
// were already running), kept in the kernel until the process ends.
class NetCounters {
public:
    virtual ~NetCounters() = default;
    // Everything counted so far; nothing, with why in `error`, when the kernel's maps could
    // not be read. Safe to call from several threads at once.
    virtual std::optional<NetUsage> read(std::string& error) const = 0;
};

struct NetCountersStart {
    std::shared_ptr<const NetCounters> counters;  // set when the program runs
    std::string error;                            // otherwise why not
    bool refusedByKernel = false;                 // the why is the kernel's, worth a log line
};

// Loads and attaches the program. Without root, without kernel support or in a build
// without the program, `counters` is empty and `error` says which.
NetCountersStart startNetCounters();

}  // namespace velko::helper
