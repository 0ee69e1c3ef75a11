#include "platform/linux/LinuxProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "FileText.hpp"
#include "platform/linux/LinuxProcessFiles.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

using toolbox::number;
using toolbox::readFile;
using toolbox::trim;

std::string_view firstWord(std::string_view s) {
    s = trim(s);
    auto end = s.find_first_of(" \t");
    return end == std::string_view::npos ? s : s.substr(0, end);
}

// Calls `each(line)` for every line of `text`.
template <typename F>
void forEachLine(std::string_view text, F&& each) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        each(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// "  1234 kB" as bytes.
std::optional<uint64_t> kilobytes(std::string_view value) {
    auto n = number<uint64_t>(firstWord(value));
    if (!n || *n > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
    return *n * 1024;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 1u << 20) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

class LinuxProcessTable final : public ProcessTable {
public:
    explicit LinuxProcessTable(const HostPaths& paths)
        : proc_(paths.proc), files_(paths.proc, LinuxProcessFiles::defaultMaxDescriptors()) {
        long hz = ::sysconf(_SC_CLK_TCK);
        hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
    }

    std::vector<int32_t> listAllPids() override {
        std::vector<int32_t> pids;
        DIR* dir = ::opendir(proc_.c_str());
        if (!dir) return pids;
        while (const dirent* entry = ::readdir(dir)) {
            if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
        }
        ::closedir(dir);
        const std::unordered_set<int32_t> alive(pids.begin(), pids.end());
        files_.keepOnly(alive);  // the files of processes that have gone are let go
        forgetQuiet(alive);
        return pids;
    }

    std::optional<std::string> pidPath(int32_t pid) override {
        std::string link = file(pid, "exe");
        auto target = readLink(link);
        if (!target || anonymousExecutable(*target)) return std::nullopt;
        // Only a link whose file really has no names left is a deleted executable; a file
        // that is merely named "… (deleted)" keeps its name.
        struct stat st {};
        bool deleted =
            target->ends_with(" (deleted)") && ::stat(link.c_str(), &st) == 0 && st.st_nlink == 0;
        return executablePath(*target, deleted);
    }

    std::optional<std::string> processName(int32_t pid) override {
        auto comm = readFile(file(pid, "comm"));
        if (!comm) return std::nullopt;
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        return programName(pid, std::move(*comm));
    }

    std::optional<BsdInfo> bsdInfo(int32_t pid) override {
        auto stat = readStat(pid);
        auto boot = bootTime();
        if (!stat || !boot) return std::nullopt;
        return bsdRecord(*stat, *boot, hz_);
    }

    std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid) override {
        auto status = readStatus(pid);
        if (!status) return std::nullopt;
        return shortBsdRecord(*status);
    }

    std::optional<TaskInfo> taskInfo(int32_t pid) override {
        auto stat = readStat(pid);
        if (!stat) return std::nullopt;
        return TaskInfo{stat->numThreads};
    }

    std::optional<ResourceUsageV6> resourceUsageV6(int32_t pid) override {
        // io first: it is the file the kernel keeps from other users, and a refusal there
        // is a refusal of the whole query.
        auto ioText = readFile(file(pid, "io"));
        if (!ioText) return std::nullopt;
        auto io = parseIo(*ioText);
        auto stat = readStat(pid);
        auto status = readStatus(pid);
        if (!io || !stat || !status) return std::nullopt;
        return resourceUsage(*stat, *status, *io, hz_);
    }

    std::optional<ResourceUsageV4> resourceUsageV4(int32_t pid) override {
        auto stat = readStat(pid);
        if (!stat) return std::nullopt;
        return ResourceUsageV4{ticksToNs(stat->utime, hz_), ticksToNs(stat->stime, hz_)};
    }

    // One sampling pass's record of a process.
    //
    // A single-threaded process that has not been scheduled since its last record has
    // nothing new to show: its CPU time, I/O, context switches, state and user cannot
    // change while it does not run, and its footprint (private pages, resident or
    // swapped) only moves between RAM and swap. Its run time and its count of times on
    // a CPU in schedstat (a file the kernel formats in a fraction of the time of status)
    // both unchanged say so, and the last record is answered again. Every other
    // process is read from stat, status and io, each once, through kept descriptors;
    // the short name is stat's "(comm)", which is the comm file's text.
    ProcessRecord processRecord(int32_t pid) override {
        bool reopened = false;
        auto sched =
            files_.read(pid, {false, false, false, true}, &reopened)[LinuxProcessFiles::schedstat];
        // Nothing: the kernel keeps no such figures, or the process could not be read.
        const auto ran = sched ? parseScheduledTime(*sched) : std::nullopt;
        if (ran && !reopened) {
            std::lock_guard guard(quietLock_);
            auto it = quiet_.find(pid);
            if (it != quiet_.end() && it->second.ran == *ran) {
                // Quiet for a while: only schedstat stays open, so the table holds one
                // descriptor for each sleeping process instead of four.
                if (++it->second.quietTicks == releaseAfterQuietTicks)
                    files_.release(pid, {true, true, true, false});
                return it->second.record;
            }
        }
        ProcessRecord record = readRecord(pid);
        const bool single =
            record.task && record.task->threadCount == 1 && record.shortBsd && record.bsd;
        if (ran && record.task && record.task->threadCount == 1) record.scheduled = *ran;
        std::lock_guard guard(quietLock_);
        if (ran && single) {
            quiet_[pid] = Quiet{*ran, record};
        } else {
            quiet_.erase(pid);
        }
        return record;
    }

    // Who the process is, from stat alone (parent, state, threads, start, short name)
    // and its folder's owner: status is the costliest file to format and io says
    // nothing of identity.
    ProcessRecord identityRecord(int32_t pid) override {
        ProcessRecord record;
        const auto statText =
            files_.read(pid, {true, false, false, false})[LinuxProcessFiles::stat];
        const auto stat = statText ? parseStat(*statText) : std::nullopt;
        const auto owner = stat ? files_.owner(pid) : std::nullopt;
        if (!stat || !owner) return record;
        record.shortBsd = ShortBsdInfo{stat->ppid, bsdStatus(stat->state), *owner};
        record.task = TaskInfo{stat->numThreads};
        if (auto boot = bootTime()) record.bsd = bsdRecord(*stat, *boot, hz_);
        record.name = shortName(pid, *statText);
        return record;
    }

    std::optional<ArgumentArea> argumentArea(int32_t pid) override {
        // The command line is readable for every process; the environment only for our
        // own (or as root), and without it the arguments are still worth having.
        auto cmdline = readFile(file(pid, "cmdline"));
        if (!cmdline) return std::nullopt;
        ProcessArguments split;
        split.args = splitNulList(*cmdline);
        if (auto environ = readFile(file(pid, "environ"))) split.env = splitNulList(*environ);
        return ArgumentArea{std::move(split)};
    }

    std::optional<std::string> currentDirectory(int32_t pid) override {
        return readLink(file(pid, "cwd"));
    }

    std::optional<std::string> userName(uint32_t uid) override {
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::string buffer(hint > 0 ? static_cast<size_t>(hint) : 1024, '\0');
        for (;;) {
            passwd entry{};
            passwd* result = nullptr;
            int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0 || !result || !result->pw_name) return std::nullopt;
            return std::string(result->pw_name);
        }
    }

    // Linux counts process time in clock ticks, which this table turns into nanoseconds.
    Timebase timebase() override { return Timebase{1, 1}; }

private:
    // The record from one read each of stat, status and io.
    ProcessRecord readRecord(int32_t pid) {
        ProcessRecord record;
        auto texts = files_.read(pid, {true, true, true, false});
        const auto& statText = texts[LinuxProcessFiles::stat];
        const auto& statusText = texts[LinuxProcessFiles::status];
        const auto& ioText = texts[LinuxProcessFiles::io];
        auto stat = statText ? parseStat(*statText) : std::nullopt;
        auto status = statusText ? parseStatus(*statusText) : std::nullopt;
        if (status) record.shortBsd = shortBsdRecord(*status);
        if (stat) {
            record.task = TaskInfo{stat->numThreads};
            if (auto boot = bootTime()) record.bsd = bsdRecord(*stat, *boot, hz_);
        }
        if (stat && status) {
            auto io = ioText ? parseIo(*ioText) : std::nullopt;
            if (io)
                record.usage = resourceUsage(*stat, *status, *io, hz_);
            else  // another user's process: stat and status are open to all, io is not
                record.openUsage = resourceUsage(*stat, *status, IoFields{}, hz_);
        }
        if (statText) record.name = shortName(pid, *statText);
        return record;
    }

    // The program name from stat's "(comm)".
    std::optional<std::string> shortName(int32_t pid, const std::string& statText) const {
        auto open = statText.find('(');
        auto close = statText.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close <= open)
            return std::nullopt;
        return programName(pid, statText.substr(open + 1, close - open - 1));
    }

    // The kernel's name, unless the process runs from a memory file: then the name it
    // gives itself. Only names that such a process can have lead to the extra reads.
    std::string programName(int32_t pid, std::string comm) const {
        const bool digits = !comm.empty() && std::all_of(comm.begin(), comm.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (comm.rfind("memfd:", 0) != 0 && !digits) return comm;
        // Another user's executable link is closed; the memory file's name in comm
        // says enough then.
        auto target = readLink(file(pid, "exe"));
        if (target ? !anonymousExecutable(*target) : digits) return comm;
        return anonymousProgramName(readFile(file(pid, "cmdline")).value_or(""));
    }

    // Drops the kept records of processes that have gone, and of processes whose parent
    // has gone: a child is handed to a new parent without running.
    void forgetQuiet(const std::unordered_set<int32_t>& alive) {
        std::lock_guard guard(quietLock_);
        for (auto it = quiet_.begin(); it != quiet_.end();) {
            const auto& bsd = it->second.record.bsd;
            bool parentAlive = !bsd || bsd->ppid == 0 || alive.count(bsd->ppid);
            if (alive.count(it->first) && parentAlive)
                ++it;
            else
                it = quiet_.erase(it);
        }
    }

    std::string file(int32_t pid, const char* name) const {
        return proc_ + "/" + std::to_string(pid) + "/" + name;
    }

    std::optional<StatFields> readStat(int32_t pid) const {
        auto text = readFile(file(pid, "stat"));
        return text ? parseStat(*text) : std::nullopt;
    }

    std::optional<StatusFields> readStatus(int32_t pid) const {
        auto text = readFile(file(pid, "status"));
        return text ? parseStatus(*text) : std::nullopt;
    }

    // The boot time, read once: /proc/stat is long and its btime does not change.
    std::optional<uint64_t> bootTime() {
        std::lock_guard guard(bootLock_);
        if (!boot_) {
            if (auto text = readFile(proc_ + "/stat")) boot_ = parseBootSeconds(*text);
        }
        return boot_;
    }

    struct Quiet {
        ScheduledTime ran;
        ProcessRecord record;
        int quietTicks = 0;
    };
    static constexpr int releaseAfterQuietTicks = 10;

    std::string proc_;
    LinuxProcessFiles files_;
    std::mutex quietLock_;
    std::unordered_map<int32_t, Quiet> quiet_;
    uint64_t hz_ = 100;
    std::mutex bootLock_;
    std::optional<uint64_t> boot_;
};

}  // namespace

std::optional<StatFields> parseStat(std::string_view text) {
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields from the state (3rd field of the line) on.
    std::vector<std::string_view> f;
    f.reserve(24);
    size_t i = 0;
    while (i < rest.size() && f.size() < 20) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) f.push_back(rest.substr(start, i - start));
    }
    if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
    auto ppid = number<int32_t>(f[1]);
    auto utime = number<uint64_t>(f[11]);
    auto stime = number<uint64_t>(f[12]);
    auto threads = number<int32_t>(f[17]);
    auto start = number<uint64_t>(f[19]);
    if (!ppid || !utime || !stime || !threads || !start) return std::nullopt;
    return StatFields{f[0][0], *ppid, *utime, *stime, *threads, *start};
}

std::optional<StatusFields> parseStatus(std::string_view text) {
    StatusFields out;
    bool state = false, ppid = false, uid = false, bad = false;
    forEachLine(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        auto setSize = [&](uint64_t& field) {
            if (auto v = kilobytes(value))
                field = *v;
            else
                bad = true;
        };
        if (key == "State") {
            auto word = firstWord(value);
            if (word.size() == 1) {
                out.state = word[0];
                state = true;
            }
        } else if (key == "PPid") {
            if (auto v = number<int32_t>(firstWord(value))) {
                out.ppid = *v;
                ppid = true;
            }
        } else if (key == "Uid") {
            // real, effective, saved, file-system: the first is the owner.
            if (auto v = number<uint32_t>(firstWord(value))) {
                out.uid = *v;
                uid = true;
            }
        } else if (key == "Threads") {
            if (auto v = number<int32_t>(firstWord(value)))
                out.threads = *v;
            else
                bad = true;
        } else if (key == "RssAnon") {
            setSize(out.rssAnon);
        } else if (key == "RssShmem") {
            setSize(out.rssShmem);
        } else if (key == "VmSwap") {
            setSize(out.vmSwap);
        } else if (key == "voluntary_ctxt_switches") {
            if (auto v = number<uint64_t>(firstWord(value)))
                out.voluntarySwitches = *v;
            else
                bad = true;
        }
    });
    if (!state || !ppid || !uid || bad) return std::nullopt;
    return out;
}

std::optional<IoFields> parseIo(std::string_view text) {
    std::optional<uint64_t> read, write;
    forEachLine(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = line.substr(0, colon);
        if (key == "read_bytes")
            read = number<uint64_t>(firstWord(line.substr(colon + 1)));
        else if (key == "write_bytes")
            write = number<uint64_t>(firstWord(line.substr(colon + 1)));
    });
    if (!read || !write) return std::nullopt;
    return IoFields{*read, *write};
}

std::optional<ScheduledTime> parseScheduledTime(std::string_view schedstat) {
    // "run-ns wait-ns runs"; a kernel that keeps no scheduler statistics writes "0 0 0".
    auto first = schedstat.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = schedstat.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto ran = number<uint64_t>(schedstat.substr(0, first));
    auto runs = number<uint64_t>(firstWord(schedstat.substr(second + 1)));
    if (!ran || !runs || (*ran == 0 && *runs == 0)) return std::nullopt;
    return ScheduledTime{*ran, *runs};
}

std::optional<uint64_t> parseBootSeconds(std::string_view procStat) {
    std::optional<uint64_t> boot;
    forEachLine(procStat, [&](std::string_view line) {
        if (line.substr(0, 6) == "btime ") boot = number<uint64_t>(firstWord(line.substr(6)));
    });
    return boot;
}

uint32_t bsdStatus(char state) {
    switch (state) {
        case 'R':  // running or runnable
            return ShortBsdInfo::running;
        case 'T':  // stopped by a signal
        case 't':  // stopped by a tracer
            return ShortBsdInfo::stopped;
        case 'Z':  // exited, not reaped
        case 'X':  // dead, being torn down: no longer a live process either
        case 'x':
            return ShortBsdInfo::zombie;
        default:  // S interruptible, D uninterruptible, I idle kernel thread, P parked, W, K
            return ShortBsdInfo::sleeping;
    }
}

std::optional<int32_t> parsePid(std::string_view name) {
    if (name.empty() || name.front() < '1' || name.front() > '9') return std::nullopt;
    return number<int32_t>(name);
}

std::vector<std::string> splitNulList(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nul = text.find('\0');
        out.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return out;
}

std::string executablePath(std::string_view linkTarget, bool fileDeleted) {
    constexpr std::string_view suffix = " (deleted)";
    if (fileDeleted && linkTarget.size() > suffix.size() &&
        linkTarget.substr(linkTarget.size() - suffix.size()) == suffix)
        linkTarget.remove_suffix(suffix.size());
    return std::string(linkTarget);
}

bool anonymousExecutable(std::string_view linkTarget) {
    return linkTarget.substr(0, 7) == "/memfd:";
}

std::string anonymousProgramName(std::string_view cmdline) {
    std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    while (!first.empty() && first.back() == '/') first.remove_suffix(1);
    if (auto slash = first.rfind('/'); slash != std::string_view::npos)
        first.remove_prefix(slash + 1);
    bool plain = !first.empty() && first.size() <= 255 && first.substr(0, 6) != "memfd:";
    for (unsigned char c : first) plain = plain && c >= 0x20 && c != 0x7f;
    return plain ? std::string(first) : "memfd";
}

uint64_t ticksToNs(uint64_t ticks, uint64_t ticksPerSecond) {
    if (ticksPerSecond == 0) return 0;
    constexpr uint64_t billion = 1'000'000'000;
    uint64_t whole = ticks / ticksPerSecond;
    uint64_t rest = ticks % ticksPerSecond;
    if (whole > std::numeric_limits<uint64_t>::max() / billion)
        return std::numeric_limits<uint64_t>::max();
    return whole * billion + rest * billion / ticksPerSecond;
}

BsdInfo bsdRecord(const StatFields& stat, uint64_t bootTime, uint64_t ticksPerSecond) {
    BsdInfo info;
    info.ppid = stat.ppid;
    // Start = boot time + ticks since boot; btime has whole seconds, so the microseconds
    // come from the tick count alone.
    uint64_t hz = ticksPerSecond ? ticksPerSecond : 100;
    info.startSec = bootTime + stat.startTime / hz;
    info.startUsec = stat.startTime % hz * 1'000'000 / hz;
    return info;
}

ShortBsdInfo shortBsdRecord(const StatusFields& status) {
    return ShortBsdInfo{status.ppid, bsdStatus(status.state), status.uid};
}

ResourceUsageV6 resourceUsage(const StatFields& stat, const StatusFields& status,
                              const IoFields& io, uint64_t ticksPerSecond) {
    ResourceUsageV6 u;
    // Clock ticks as nanoseconds (the table's timebase is 1:1).
    u.userTime = ticksToNs(stat.utime, ticksPerSecond);
    u.systemTime = ticksToNs(stat.stime, ticksPerSecond);
    // A voluntary context switch is the process going to sleep and being woken again:
    // the closest count of wake-ups. Linux keeps no interrupt wake-ups per process.
    u.pkgIdleWakeups = status.voluntarySwitches;
    u.interruptWakeups = 0;
    // The footprint is memory the process itself dirtied, resident or swapped out:
    // private anonymous pages plus their swapped part. Shared memory is left out, as
    // Linux would count it once in every process that maps it.
    u.physFootprint = status.rssAnon + status.vmSwap;
    u.diskBytesRead = io.readBytes;
    u.diskBytesWritten = io.writeBytes;
    // Linux measures no energy per process.
    u.energyNj = 0;
    u.billedEnergy = 0;
    return u;
}

std::shared_ptr<ProcessTable> makeProcessTable(const HostPaths& paths) {
    return std::make_shared<LinuxProcessTable>(paths);
}

}  // namespace velko::platform::linux
