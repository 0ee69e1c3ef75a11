/*
 * Answers named queries such as "hw.ncpu" or "hw.perflevel0.name", along with memory, swap, load
 * and CPU tick queries, from /proc and /sys. Free functions parse the text and return nothing when
 * it is unusable; LinuxKernel reads the files and joins the results. performanceLevels groups the
 * online CPUs from fastest to slowest, and both the count queries and the tick order rest on that
 * grouping. The grouping is the only cached state and is guarded by a mutex; other values are read
 * again on each call.
 */
#include "platform/linux/LinuxKernel.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/linux/LinuxProcSys.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {

using MemInfo = std::map<std::string, uint64_t, std::less<>>;

std::optional<std::vector<CPUTickLine>> parseProcStatCPUs(std::string_view text) {
    std::vector<CPUTickLine> out;
    for (auto line : lines(text)) {
        // The digit test leaves out the summary line, which has a space after "cpu".
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        auto w = words(line);
        auto cpu = number<int>(w[0].substr(3));
        if (!cpu || w.size() < 5) continue;
        // Columns absent from a shorter line stay 0. "cpu0 10 1 5 80 4 2 3" yields {10, 5+2+3,
        // 80+4, 1} = {10, 10, 84, 1}: interrupt time joins system, and I/O wait joins idle.
        uint64_t c[7] = {};
        bool ok = true;
        for (size_t i = 0; i < 7 && i + 1 < w.size(); ++i) {
            auto v = number<uint64_t>(w[i + 1]);
            if (!v) ok = false;
            c[i] = v.value_or(0);
        }
        // One unreadable column discards the CPU's whole line, so a made-up 0 never enters the
        // counters.
        if (!ok) continue;
        // columns: user nice system idle iowait irq softirq
        out.push_back({*cpu, CPUTicks{c[0], c[2] + c[5] + c[6], c[3] + c[4], c[1]}});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<int64_t> parseBootTime(std::string_view procStat) {
    for (auto line : lines(procStat)) {
        auto w = words(line);
        // The first two-word "btime" line settles the result, even when its value is not a number.
        if (w.size() == 2 && w[0] == "btime") return number<int64_t>(w[1]);
    }
    return std::nullopt;
}

std::optional<std::array<double, 3>> parseLoadAverage(std::string_view text) {
    auto w = words(trim(text));
    // The file has further words after the three averages; they are ignored.
    if (w.size() < 3) return std::nullopt;
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        auto v = number<double>(w[i]);
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

// Values with a "kB" unit are stored in bytes, so "MemTotal: 16384 kB" becomes 16777216. Rows
// without a unit, such as huge page counts, are stored as they stand. Lines with no colon or no
// number are skipped, and the first of two equal names is kept.
MemInfo parseMemInfo(std::string_view text) {
    MemInfo out;
    for (auto line : lines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto w = words(line.substr(colon + 1));
        if (w.empty()) continue;
        auto v = number<uint64_t>(w[0]);
        if (!v) continue;
        uint64_t value = *v;
        if (w.size() > 1 && w[1] == "kB") value *= 1024;
        out.emplace(std::string(trim(line.substr(0, colon))), value);
    }
    return out;
}

namespace {

// An absent row counts as 0, so sums still work on kernels that do not report every row. Callers
// that must tell absent from zero use find or count instead.
uint64_t field(const MemInfo& mem, std::string_view name) {
    auto it = mem.find(name);
    return it == mem.end() ? 0 : it->second;
}

// Subtraction that stops at 0, because unsigned values would otherwise wrap to a huge number.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Sorts the meminfo rows into page classes. The sums are made in bytes and divided once at the
// end, so rounding is lost once per class and not once per row.
std::optional<VMStatistics> vmStatisticsFromMemInfo(const MemInfo& mem, uint64_t pageSize,
                                                    uint64_t zramBytes) {
    // MemTotal shows that the text really was a meminfo; a page size of 0 would divide by zero.
    if (!mem.count("MemTotal") || pageSize == 0) return std::nullopt;
    const uint64_t shmem = field(mem, "Shmem");
    const uint64_t unevictable = field(mem, "Unevictable");
    const uint64_t kernel = field(mem, "SUnreclaim") + field(mem, "KernelStack") +
                            field(mem, "PageTables") + field(mem, "SecPageTables") +
                            field(mem, "Percpu");
    VMStatistics s;
    s.freePages = field(mem, "MemFree") / pageSize;
    // Shared memory is counted here with anonymous memory, and unevictable memory is taken out
    // because wiredPages adds it below.
    s.internalPages = minus(field(mem, "AnonPages") + shmem, unevictable) / pageSize;
    // meminfo includes Shmem in Cached, so it is subtracted here to avoid counting it in both
    // classes.
    s.externalPages =
        (minus(field(mem, "Cached"), shmem) + field(mem, "Buffers") + field(mem, "SReclaimable")) /
        pageSize;
    s.wiredPages = (kernel + unevictable) / pageSize;
    s.purgeablePages = 0;
    // Memory held by compressed swap in RAM: the zswap pool plus what the caller measured for the
    // zram devices.
    s.compressorPages = (field(mem, "Zswap") + zramBytes) / pageSize;
    return s;
}

std::optional<SwapUsage> swapFromMemInfo(const MemInfo& mem, uint64_t pageSize) {
    auto total = mem.find("SwapTotal");
    auto free = mem.find("SwapFree");
    // A machine without swap still has both rows, at 0, and gets an answer of zeros; only missing
    // rows give none.
    if (total == mem.end() || free == mem.end()) return std::nullopt;
    return SwapUsage{total->second, free->second, minus(total->second, free->second), pageSize,
                     false};
}

std::optional<int64_t> availableLevelFromMemInfo(const MemInfo& mem) {
    uint64_t total = field(mem, "MemTotal");
    auto avail = mem.find("MemAvailable");
    if (total == 0 || avail == mem.end()) return std::nullopt;
    // Whole percent, rounded down: 4 GiB available of 16 GiB gives 25. Capping at the total keeps
    // the result within 0 to 100.
    return static_cast<int64_t>(std::min<uint64_t>(avail->second, total) * 100 / total);
}

std::optional<int64_t> pressureLevelFromPSI(std::string_view text) {
    std::optional<double> some, full;
    for (auto line : lines(text)) {
        auto w = words(line);
        // Reads only the ten-second average, which must be the second word of the line.
        if (w.size() < 2 || w[1].substr(0, 6) != "avg10=") continue;
        auto v = number<double>(w[1].substr(6));
        if (w[0] == "some") some = v;
        if (w[0] == "full") full = v;
    }
    if (!some) return std::nullopt;
    // The "full" line is tested first because it outranks "some". With some at 12 and full at 3
    // the result is 2; with full at 10 it is 4 whatever some says. A missing "full" line counts as
    // 0, while a missing "some" gives no answer.
    if (full.value_or(0) >= 10) return 4;
    if (*some >= 10) return 2;
    return 1;
}

std::optional<uint64_t> parseZramMemUsed(std::string_view mmStat) {
    auto w = words(trim(mmStat));
    if (w.size() < 3) return std::nullopt;
    // The third column is the memory the device really occupies, allocator overhead included, not
    // the size of the data stored in it.
    return number<uint64_t>(w[2]);
}

std::optional<std::string> parseCPUBrand(std::string_view cpuinfo) {
    // One slot per rank of key: a "model name" anywhere in the file beats an earlier "Hardware"
    // line. Within a slot the first value that is not empty stays, so repeated entries for further
    // CPUs change nothing.
    std::optional<std::string> found[3];
    for (auto line : lines(cpuinfo)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (value.empty()) continue;
        int slot = key == "model name"                          ? 0
                   : key == "Hardware"                          ? 1
                   : (key == "cpu model" || key == "Processor") ? 2
                                                                : -1;
        if (slot >= 0 && !found[slot]) found[slot] = std::string(value);
    }
    for (auto& f : found)
        if (f) return f;
    return std::nullopt;
}

// Expands a kernel CPU list: "0-3,8" becomes 0, 1, 2, 3, 8. A part that does not parse is dropped
// and the rest still count.
std::vector<int> parseCPUList(std::string_view text) {
    std::vector<int> out;
    text = trim(text);
    while (!text.empty()) {
        size_t comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        size_t dash = part.find('-');
        auto lo = number<int>(part.substr(0, dash));
        auto hi = dash == std::string_view::npos ? lo : number<int>(part.substr(dash + 1));
        // Reversed ranges are ignored, and the width limit keeps a garbled range from filling
        // memory.
        if (lo && hi && *lo <= *hi && *hi - *lo < 65536)
            for (int c = *lo; c <= *hi; ++c) out.push_back(c);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

namespace {

// Depends on the levels being ordered from fastest to slowest. Only the last of several is
// "Efficiency"; with three levels the first two are both "Performance", and a single level is
// "Performance" too.
void nameLevels(std::vector<PerfLevel>& levels) {
    for (size_t i = 0; i < levels.size(); ++i)
        levels[i].name = (i + 1 == levels.size() && i > 0) ? "Efficiency" : "Performance";
}

// Threads of one core share a coreKey, so the set counts them once: four CPUs with keys 0, 0, 1, 1
// make 2 cores.
int64_t physicalCount(const std::vector<int>& cpus, const std::vector<CPUTopology>& online) {
    std::set<int64_t> cores;
    for (int c : cpus)
        for (const auto& t : online)
            if (t.cpu == c) cores.insert(t.coreKey);
    return static_cast<int64_t>(cores.size());
}

}  // namespace

// Tries the sources in order: the hybrid CPU lists, then capacity, then maximum frequency, and
// finally one level holding everything. A source that cannot split the CPUs leaves levels empty,
// which lets a later one try. Whichever wins must put the fastest level first, since naming and
// tick order rely on it.
std::vector<PerfLevel> performanceLevels(const std::vector<CPUTopology>& online,
                                         const std::vector<int>& hybridCore,
                                         const std::vector<int>& hybridAtom) {
    std::vector<PerfLevel> levels;
    auto isOnline = [&](int c) {
        return std::any_of(online.begin(), online.end(),
                           [c](const CPUTopology& t) { return t.cpu == c; });
    };
    if (!hybridCore.empty() && !hybridAtom.empty()) {
        for (const auto* list : {&hybridCore, &hybridAtom}) {
            PerfLevel l;
            for (int c : *list)
                if (isOnline(c)) l.cpus.push_back(c);
            // A kind of core whose CPUs are all offline makes no level.
            if (!l.cpus.empty()) levels.push_back(std::move(l));
        }
    } else if (std::all_of(online.begin(), online.end(),
                           [](const CPUTopology& t) { return t.capacity.has_value(); })) {
        // The descending key order puts the highest capacity first.
        std::map<uint64_t, std::vector<int>, std::greater<>> byCapacity;
        for (const auto& t : online) byCapacity[*t.capacity].push_back(t.cpu);
        // Equal capacity everywhere distinguishes nothing, so the frequency test below gets its
        // turn.
        if (byCapacity.size() > 1)
            for (auto& [cap, cpus] : byCapacity) levels.push_back(PerfLevel{"", cpus, 0});
    }
    if (levels.empty() && std::all_of(online.begin(), online.end(),
                                      [](const CPUTopology& t) { return t.maxFreq.has_value(); })) {
        std::vector<CPUTopology> byFreq = online;
        // The stable sort keeps CPUs of equal frequency in their original order.
        std::stable_sort(
            byFreq.begin(), byFreq.end(),
            [](const CPUTopology& a, const CPUTopology& b) { return *a.maxFreq > *b.maxFreq; });
        uint64_t top = 0;
        for (const auto& t : byFreq) {
            // Compares with the fastest CPU of the current group, not with the previous CPU, so
            // small boost differences stay together. With top at 3000 the limit is 2550: 2600
            // joins the group, while 2500 opens a new one and becomes its top.
            if (levels.empty() || *t.maxFreq * 100 < top * 85) {
                levels.push_back(PerfLevel{});
                top = *t.maxFreq;
            }
            levels.back().cpus.push_back(t.cpu);
        }
        // A single group is no split; clearing it hands over to the fallback below.
        if (levels.size() < 2) levels.clear();
        for (auto& l : levels) std::sort(l.cpus.begin(), l.cpus.end());
    }
    // With no online CPUs the result stays empty, which callers treat as unknown.
    if (levels.empty() && !online.empty()) {
        PerfLevel all;
        for (const auto& t : online) all.cpus.push_back(t.cpu);
        levels.push_back(std::move(all));
    }
    nameLevels(levels);
    for (auto& l : levels) l.physicalCPUs = physicalCount(l.cpus, online);
    return levels;
}

// Puts the ticks of the slowest level first. With levels {0, 1} and {2, 3} the order is 2, 3, 0,
// 1. Each line comes out exactly once.
std::vector<CPUTicks> orderByLevels(const std::vector<CPUTickLine>& lines,
                                    const std::vector<PerfLevel>& levels) {
    std::vector<CPUTicks> out;
    out.reserve(lines.size());
    // Without a split the order of the file is kept.
    if (levels.size() < 2) {
        for (const auto& l : lines) out.push_back(l.ticks);
        return out;
    }
    std::vector<bool> taken(lines.size(), false);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        for (int c : level->cpus)
            for (size_t i = 0; i < lines.size(); ++i)
                if (!taken[i] && lines[i].cpu == c) {
                    out.push_back(lines[i].ticks);
                    taken[i] = true;
                }
    // CPUs that belong to no level, such as one brought online after the levels were read, go at
    // the end so their ticks are not lost.
    for (size_t i = 0; i < lines.size(); ++i)
        if (!taken[i]) out.push_back(lines[i].ticks);
    return out;
}

namespace {

std::optional<uint64_t> readNumber(const std::string& path) {
    return toolbox::readNumber<uint64_t>(path);
}

class LinuxKernel final : public Kernel {
public:
    explicit LinuxKernel(HostPaths paths) : paths_(std::move(paths)) {}

    std::optional<int64_t> intValue(const std::string& name) override {
        if (name == "hw.nperflevels") {
            auto levels = perfLevels();
            if (levels.empty()) return std::nullopt;
            return static_cast<int64_t>(levels.size());
        }
        if (auto level = levelField(name)) {
            auto levels = perfLevels();
            // Asking for a level beyond the last gives no value, as an unknown field does.
            if (level->first >= levels.size()) return std::nullopt;
            const auto& l = levels[level->first];
            if (level->second == "logicalcpu" || level->second == "logicalcpu_max")
                return static_cast<int64_t>(l.cpus.size());
            if (level->second == "physicalcpu" || level->second == "physicalcpu_max")
                return l.physicalCPUs;
            return std::nullopt;
        }
        if (name == "hw.ncpu" || name == "hw.logicalcpu") {
            auto levels = perfLevels();
            int64_t n = 0;
            for (const auto& l : levels) n += static_cast<int64_t>(l.cpus.size());
            // A count of 0 means the topology could not be read, so no value is given.
            return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
        }
        if (name == "hw.physicalcpu") {
            auto levels = perfLevels();
            int64_t n = 0;
            for (const auto& l : levels) n += l.physicalCPUs;
            return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
        }
        if (name == "hw.pagesize") return static_cast<int64_t>(pageSize());
        // "hw.memsize": the physical memory the kernel manages.
        if (name == "hw.memsize") {
            auto mem = parseMemInfo(readFile(paths_.proc + "/meminfo"));
            auto it = mem.find("MemTotal");
            if (it == mem.end()) return std::nullopt;
            return static_cast<int64_t>(it->second);
        }
        if (name == "kern.memorystatus_level")
            return availableLevelFromMemInfo(parseMemInfo(readFile(paths_.proc + "/meminfo")));
        if (name == "kern.memorystatus_vm_pressure_level")
            return pressureLevelFromPSI(readFile(paths_.proc + "/pressure/memory"));
        // Linux reports no GPU core count ("hw.gpu.core_count").
        return std::nullopt;
    }

    std::optional<std::string> stringValue(const std::string& name) override {
        std::optional<std::string> out;
        if (name == "machdep.cpu.brand_string") {
            out = parseCPUBrand(readFile(paths_.proc + "/cpuinfo"));
            // Many ARM kernels name no model in cpuinfo: the architecture is still true.
            if (!out) {
                utsname host{};
                if (::uname(&host) == 0 && host.machine[0])
                    out = std::string(host.machine) + " CPU";
            }
        } else if (name == "hw.model") {
            // The DMI product name on PCs, the device-tree model on boards.
            std::string s(trim(readFile(paths_.sys + "/class/dmi/id/product_name")));
            if (s.empty())
                s = std::string(trim(readFile(paths_.sys + "/firmware/devicetree/base/model")));
            if (s.empty()) s = std::string(trim(readFile(paths_.proc + "/device-tree/model")));
            if (!s.empty()) out = s;
        } else if (auto level = levelField(name); level && level->second == "name") {
            auto levels = perfLevels();
            if (level->first < levels.size()) out = levels[level->first].name;
        }
        if (out && out->empty()) return std::nullopt;
        return out;
    }

    std::optional<SwapUsage> swapUsage() override {
        return swapFromMemInfo(parseMemInfo(readFile(paths_.proc + "/meminfo")), pageSize());
    }

    std::optional<std::vector<CPUTicks>> cpuTicks() override {
        auto lines = parseProcStatCPUs(readFile(paths_.proc + "/stat"));
        if (!lines) return std::nullopt;
        return orderByLevels(*lines, perfLevels());
    }

    std::optional<std::array<double, 3>> loadAverage() override {
        return parseLoadAverage(readFile(paths_.proc + "/loadavg"));
    }

    int64_t bootTime() override {
        // 0 stands for an unknown boot time.
        return parseBootTime(readFile(paths_.proc + "/stat")).value_or(0);
    }

    std::optional<VMStatistics> vmStatistics() override {
        auto mem = parseMemInfo(readFile(paths_.proc + "/meminfo"));
        return vmStatisticsFromMemInfo(mem, pageSize(), zramBytes());
    }

    // One read of meminfo for the page counts, swap and the available level.
    MemoryRecord memoryRecord() override {
        const auto mem = parseMemInfo(readFile(paths_.proc + "/meminfo"));
        return MemoryRecord{vmStatisticsFromMemInfo(mem, pageSize(), zramBytes()),
                            swapFromMemInfo(mem, pageSize()),
                            pressureLevelFromPSI(readFile(paths_.proc + "/pressure/memory")),
                            availableLevelFromMemInfo(mem)};
    }

    uint64_t pageSize() override {
        long p = ::sysconf(_SC_PAGESIZE);
        // sysconf returns -1 on failure; the fallback also keeps the page size from being 0, which
        // vmStatisticsFromMemInfo refuses.
        return p > 0 ? static_cast<uint64_t>(p) : 4096;
    }

private:
    // "hw.perflevelN.field" as (N, field).
    static std::optional<std::pair<size_t, std::string>> levelField(const std::string& name) {
        static constexpr std::string_view prefix = "hw.perflevel";
        // Searching backwards from position 0 tests for the prefix only at the start of the name.
        if (name.rfind(prefix, 0) != 0) return std::nullopt;
        size_t dot = name.find('.', prefix.size());
        if (dot == std::string::npos) return std::nullopt;
        // "hw.perflevel1.logicalcpu" gives (1, "logicalcpu"); a name with no number before the dot
        // is not a level query.
        auto n = number<size_t>(std::string_view(name).substr(prefix.size(), dot - prefix.size()));
        if (!n) return std::nullopt;
        return std::pair{*n, name.substr(dot + 1)};
    }

    // The CPU topology does not change while we run (hot-plugged CPUs aside), so the
    // levels are worked out once.
    std::vector<PerfLevel> perfLevels() {
        // Held during the first read too, so simultaneous first callers read the topology once.
        // The caller gets a copy and can use it without the lock.
        std::lock_guard lock(mutex_);
        if (!levels_) levels_ = readLevels();
        return *levels_;
    }

    // Runs while mutex_ is held, so it must not call perfLevels, which would lock the same mutex
    // again.
    std::vector<PerfLevel> readLevels() {
        const std::string cpuDir = paths_.sys + "/devices/system/cpu";
        std::vector<int> onlineCPUs = parseCPUList(readFile(cpuDir + "/online"));
        // Without the sysfs list, the CPUs that have a line in /proc/stat are taken as online.
        if (onlineCPUs.empty()) {
            auto lines = parseProcStatCPUs(readFile(paths_.proc + "/stat"));
            if (lines)
                for (const auto& l : *lines) onlineCPUs.push_back(l.cpu);
        }
        std::vector<CPUTopology> online;
        for (int c : onlineCPUs) {
            std::string dir = cpuDir + "/cpu" + std::to_string(c);
            CPUTopology t;
            t.cpu = c;
            t.capacity = readNumber(dir + "/cpu_capacity");
            t.maxFreq = readNumber(dir + "/cpufreq/cpuinfo_max_freq");
            // With no core id, the CPU's own number makes it a core of its own.
            auto core = readNumber(dir + "/topology/core_id").value_or(static_cast<uint64_t>(c));
            auto package = readNumber(dir + "/topology/physical_package_id").value_or(0);
            // Core ids repeat across packages, so the package fills the upper 32 bits: package 1,
            // core 2 becomes 4294967298.
            t.coreKey = static_cast<int64_t>((package << 32) | (core & 0xffffffffu));
            online.push_back(t);
        }
        return performanceLevels(online,
                                 parseCPUList(readFile(paths_.sys + "/devices/cpu_core/cpus")),
                                 parseCPUList(readFile(paths_.sys + "/devices/cpu_atom/cpus")));
    }

    // Adds up all zram devices; one whose figures cannot be parsed adds 0.
    uint64_t zramBytes() {
        uint64_t total = 0;
        for (const auto& dev : listDirectory(paths_.sys + "/block"))
            if (dev.starts_with("zram"))
                total += parseZramMemUsed(readFile(paths_.sys + "/block/" + dev + "/mm_stat"))
                             .value_or(0);
        return total;
    }

    HostPaths paths_;
    std::mutex mutex_;
    // Empty until the first call of perfLevels; access it only with mutex_ held.
    std::optional<std::vector<PerfLevel>> levels_;
};

}  // namespace

std::shared_ptr<Kernel> makeKernel(const HostPaths& paths) {
    return std::make_shared<LinuxKernel>(paths);
}

}  // namespace velko::platform::linux
