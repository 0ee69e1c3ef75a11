#pragma once
// Parsers behind the Linux kernel area: /proc/stat, /proc/loadavg, /proc/meminfo,
// PSI, /proc/cpuinfo and the CPU topology in sysfs.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Kernel.hpp"

namespace velko::platform::linux {

// One "cpuN" line of /proc/stat.
struct CPUTickLine {
    int cpu = 0;
    CPUTicks ticks;
};

// The cpuN lines of /proc/stat in file order (offline CPUs have no line). Linux's
// eight columns fold into four: user, nice; system + irq + softirq; idle + iowait.
// Steal and guest time are left out (guest is already inside user).
std::optional<std::vector<CPUTickLine>> parseProcStatCPUs(std::string_view text);

// "btime" of /proc/stat: the boot instant in whole seconds since 1970.
std::optional<int64_t> parseBootTime(std::string_view procStat);

// The three load averages at the start of /proc/loadavg.
std::optional<std::array<double, 3>> parseLoadAverage(std::string_view text);

// /proc/meminfo as name → value; "kB" values are converted to bytes, unit-less
// values (HugePages_*) kept as they stand.
std::map<std::string, uint64_t, std::less<>> parseMemInfo(std::string_view text);

// VM page counts from /proc/meminfo: anonymous + shmem as internal, page cache,
// buffers and reclaimable slab as external, kernel memory (unreclaimable slab,
// stacks, page tables, per-CPU) and unevictable pages as wired (unevictable pages
// are taken out of internal so they count once), zswap plus `zramBytes` as the
// compressor's pages. Linux has no purgeable memory. Nothing without MemTotal.
std::optional<VMStatistics> vmStatisticsFromMemInfo(
    const std::map<std::string, uint64_t, std::less<>>& mem, uint64_t pageSize, uint64_t zramBytes);

// "vm.swapusage" from SwapTotal and SwapFree; nothing when either is missing.
std::optional<SwapUsage> swapFromMemInfo(const std::map<std::string, uint64_t, std::less<>>& mem,
                                         uint64_t pageSize);

// "kern.memorystatus_level" (percent of memory still available) as MemAvailable ÷ MemTotal.
std::optional<int64_t> availableLevelFromMemInfo(
    const std::map<std::string, uint64_t, std::less<>>& mem);

// "kern.memorystatus_vm_pressure_level" from /proc/pressure/memory: 4 (critical) when
// every task stalled on memory for 10% or more of the last 10 s, 2 (warning) when some
// task stalled for 10% or more, else 1 (normal).
std::optional<int64_t> pressureLevelFromPSI(std::string_view text);

// The memory the zram devices occupy, from the third field of /sys/block/zramN/mm_stat.
std::optional<uint64_t> parseZramMemUsed(std::string_view mmStat);

// "machdep.cpu.brand_string" from /proc/cpuinfo: the first "model name", else
// "Hardware", else "cpu model"/"Processor" field.
std::optional<std::string> parseCPUBrand(std::string_view cpuinfo);

// A sysfs CPU list ("0-3,8,10-11") as CPU numbers.
std::vector<int> parseCPUList(std::string_view text);

// One performance level: its name and its online CPUs, fastest level first.
struct PerfLevel {
    std::string name;
    std::vector<int> cpus;
    int64_t physicalCPUs = 0;
};

// Per-CPU facts the levels are made from.
struct CPUTopology {
    int cpu = 0;
    std::optional<uint64_t> capacity;  // cpu_capacity
    std::optional<uint64_t> maxFreq;   // cpufreq/cpuinfo_max_freq, kHz
    int64_t coreKey = 0;               // package and core id, for physical counts
};

// "hw.perflevelN" from the CPU topology: hybrid cpu_core / cpu_atom CPU lists when both
// are given; else distinct cpu_capacity values; else clusters of maximum frequency (a
// new cluster starts below 85% of the cluster's fastest, so favoured-core boosts stay
// in one level); else one level of every online CPU. The first level is named
// "Performance", the last "Efficiency", any between "Performance".
std::vector<PerfLevel> performanceLevels(const std::vector<CPUTopology>& online,
                                         const std::vector<int>& hybridCore,
                                         const std::vector<int>& hybridAtom);

// The tick lines rearranged so the slowest level's CPUs come first and the fastest
// last, each level in CPU order, as Apple-silicon kernels number their cores; CPUs of
// no level keep their order at the end. Unchanged with fewer than two levels.
std::vector<CPUTicks> orderByLevels(const std::vector<CPUTickLine>& lines,
                                    const std::vector<PerfLevel>& levels);

}  // namespace velko::platform::linux
