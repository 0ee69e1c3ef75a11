#pragma once
// Parsers behind the Linux process table: /proc/PID/{stat,status,io,cmdline,environ}
// and the boot time of /proc/stat, each over the file's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProcessTable.hpp"

namespace velko::platform::linux {

// The fields of /proc/PID/stat the table uses (times in clock ticks).
struct StatFields {
    char state = '?';
    int32_t ppid = 0;
    uint64_t utime = 0;
    uint64_t stime = 0;
    int32_t numThreads = 0;
    uint64_t startTime = 0;  // ticks after boot
    bool operator==(const StatFields&) const = default;
};

// "pid (comm) state ppid …": comm may hold spaces and parentheses, so the fields start
// after the last ')'. Nothing when the line is cut short or a number does not parse.
std::optional<StatFields> parseStat(std::string_view text);

// The fields of /proc/PID/status the table uses (sizes in bytes).
struct StatusFields {
    char state = '?';
    int32_t ppid = 0;
    uint32_t uid = 0;  // real user id
    int32_t threads = 0;
    uint64_t rssAnon = 0;
    uint64_t rssShmem = 0;
    uint64_t vmSwap = 0;
    uint64_t voluntarySwitches = 0;
    bool operator==(const StatusFields&) const = default;
};

// Nothing when "State", "PPid" or "Uid" is missing; the memory lines are absent for
// kernel threads and zombies and count as 0.
std::optional<StatusFields> parseStatus(std::string_view text);

// read_bytes and write_bytes of /proc/PID/io: bytes that reached (or were fetched from)
// the storage layer, which is what a disk counter means. Nothing when either is missing.
struct IoFields {
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
    bool operator==(const IoFields&) const = default;
};
std::optional<IoFields> parseIo(std::string_view text);

// What /proc/PID/schedstat says of the thread: the nanoseconds it has run and the
// number of times the scheduler put it on a CPU. A thread that runs without ever being
// switched out keeps its count but not its time, so both are compared. Nothing when the
// kernel keeps no such figures.
using ScheduledTime = SchedulerCount;
std::optional<ScheduledTime> parseScheduledTime(std::string_view schedstat);

// The "btime" line of /proc/stat: boot time in seconds since 1970.
std::optional<uint64_t> parseBootSeconds(std::string_view procStat);

// A Linux state letter as the BSD process status.
uint32_t bsdStatus(char state);

// A name of /proc that is a process id.
std::optional<int32_t> parsePid(std::string_view name);

// A NUL-separated list (cmdline, environ). An unterminated last entry is kept: a
// process that rewrote its command line may leave one.
std::vector<std::string> splitNulList(std::string_view text);

// The executable link of a running program whose file has been deleted reads
// "PATH (deleted)"; `fileDeleted` says the link's file has no names left.
std::string executablePath(std::string_view linkTarget, bool fileDeleted);

// A program the kernel runs from an anonymous memory file (its executable link reads
// "/memfd:NAME (deleted)"): it has no path, and its kernel name is the file's name
// ("memfd:sealed-1c2d…"), or the descriptor's number on older kernels.
bool anonymousExecutable(std::string_view linkTarget);
// What such a program calls itself: the last component of its first argument, when
// that is printable text that does not name the memory file again; else "memfd".
std::string anonymousProgramName(std::string_view cmdline);

// Clock ticks as nanoseconds.
uint64_t ticksToNs(uint64_t ticks, uint64_t ticksPerSecond);

// The records the table answers, built from parsed files.
BsdInfo bsdRecord(const StatFields& stat, uint64_t bootTime, uint64_t ticksPerSecond);
ShortBsdInfo shortBsdRecord(const StatusFields& status);
ResourceUsageV6 resourceUsage(const StatFields& stat, const StatusFields& status,
                              const IoFields& io, uint64_t ticksPerSecond);

}  // namespace velko::platform::linux
