/*
 * Answers questions about processes by asking the installed process table and cleaning up what it
 * returns: text is cut at the first NUL and decoded, ticks become nanoseconds, and a raw argument
 * area is split into arguments and environment. Without a table, lookups give an empty or default
 * result. Two pieces of state outlive a call, each behind its own lock: the timebase, tied to the
 * table it came from, and the user names, which are kept by uid.
 */
#include "ProcInfo.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/ProcessReader.hpp"
#include "velko/RecordFields.hpp"
#include "velko/Shell.hpp"

namespace velko {

VELKO_RECORD(RawUsage, VELKO_KEY(cpuNs), VELKO_KEY(footprint), VELKO_KEY(energyNj),
             VELKO_KEY(diskRead), VELKO_KEY(diskWrite), VELKO_KEY(wakeups), VELKO_KEY(threads))

namespace {

// Returned by value, so a caller keeps the table alive for its whole call even if another one is
// installed meanwhile.
std::shared_ptr<platform::ProcessTable> table() { return platform::system().processes; }

// Kernel bytes up to the first NUL, as UTF-8 with invalid sequences replaced.
std::string text(std::string_view bytes) {
    auto nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    return Shell::decodeUtf8(std::string(bytes));
}

// The timebase of the installed process table, read once per table. The table is held
// so that a replaced one can never be mistaken for it at a reused address.
struct TimebaseMemo {
    std::mutex lock;
    std::shared_ptr<platform::ProcessTable> owner;
    platform::Timebase base;
};

TimebaseMemo& timebaseMemo() {
    static TimebaseMemo memo;
    return memo;
}

platform::Timebase timebaseOf(const std::shared_ptr<platform::ProcessTable>& t) {
    auto& memo = timebaseMemo();
    // The lock is held while the table is asked, so concurrent first callers cause one read and
    // never see a base that belongs to another owner.
    std::lock_guard guard(memo.lock);
    if (memo.owner != t) {
        platform::Timebase base = t ? t->timebase() : platform::Timebase{};
        if (base.numer == 0 || base.denom == 0)
            base = platform::Timebase{};  // an unusable answer counts as 1:1
        memo.base = base;
        memo.owner = t;
    }
    return memo.base;
}

// ticks × numer ÷ denom, truncated, without the rounding of a double product:
// split ticks by denom so every partial product fits 64 bits.
uint64_t ticksToNs(uint64_t ticks, platform::Timebase base) {
    // Both parts of the base must be non-zero, which timebaseOf ensures; the divisions below rely
    // on it. With a base of 125/3, 10 ticks split into whole 3 and rest 1, giving 375 + 41 = 416
    // ns. A result too large for 64 bits stays at the maximum.
    if (base.numer == base.denom) return ticks;
    uint64_t whole = ticks / base.denom;
    uint64_t rest = ticks % base.denom;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    if (whole > max / base.numer) return max;
    uint64_t ns = whole * base.numer;
    uint64_t part = rest * base.numer / base.denom;  // rest < denom < 2^32: no overflow
    return ns > max - part ? max : ns + part;
}

// Counters that wrapped round would look as if they had fallen, so a sum too large stops at the
// maximum.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// The user-name cache: filled on first use of each uid, never emptied.
struct UserNames {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::string> names;
};

UserNames& userNames() {
    static UserNames cache;
    return cache;
}

}  // namespace

namespace ProcInfo {

std::vector<int32_t> allPids() {
    auto t = table();
    if (!t) return {};
    std::vector<int32_t> pids = t->listAllPids();
    std::erase_if(pids, [](int32_t pid) { return pid <= 0; });
    return pids;
}

std::string path(int32_t pid) {
    auto t = table();
    if (!t) return "";
    auto raw = t->pidPath(pid);
    return raw ? text(*raw) : std::string();
}

std::string name(int32_t pid, const std::string& path) {
    if (!path.empty()) {
        auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    auto t = table();
    if (!t) return "";
    auto raw = t->processName(pid);
    return raw ? text(*raw) : std::string();
}

std::optional<BsdInfo> bsdInfo(int32_t pid) {
    auto t = table();
    return t ? t->bsdInfo(pid) : std::nullopt;
}

std::optional<ShortBsdInfo> shortBsdInfo(int32_t pid) {
    auto t = table();
    return t ? t->shortBsdInfo(pid) : std::nullopt;
}

std::optional<int32_t> parent(int32_t pid) {
    // Relies on the full record: when that is refused there is no parent, even if the short record
    // could be read.
    auto info = bsdInfo(pid);
    if (!info) return std::nullopt;
    return info->ppid;
}

std::optional<RawUsage> usage(int32_t pid) {
    auto t = table();
    if (!t) return std::nullopt;
    auto ru = t->resourceUsageV6(pid);
    if (!ru) return std::nullopt;
    // Task information is optional here: without it the thread count is 0 and the other counters
    // are still returned.
    auto task = t->taskInfo(pid);
    RawUsage u;
    // The ticks are added before they are converted, so truncation happens once. With a base of
    // 125/3, one user tick and one system tick give 83 ns, where converting each alone would give
    // 41 + 41 = 82.
    u.cpuNs = ticksToNs(saturatingAdd(ru->userTime, ru->systemTime), timebaseOf(t));
    u.footprint = ru->physFootprint;
    // The billed figure stands in only when the direct energy counter is 0.
    u.energyNj = ru->energyNj != 0 ? ru->energyNj : ru->billedEnergy;
    u.diskRead = ru->diskBytesRead;
    u.diskWrite = ru->diskBytesWritten;
    u.wakeups = saturatingAdd(ru->pkgIdleWakeups, ru->interruptWakeups);
    u.threads = task ? task->threadCount : 0;
    return u;
}

std::optional<std::pair<double, double>> userTime(int32_t pid) {
    auto t = table();
    if (!t) return std::nullopt;
    auto ru = t->resourceUsageV4(pid);
    if (!ru) return std::nullopt;
    auto base = timebaseOf(t);
    // Seconds are returned as doubles, so the exact integer conversion is not needed. At 125/3,
    // 24,000,000 ticks come to 1.0 s.
    double factor = static_cast<double>(base.numer) / static_cast<double>(base.denom);
    return std::pair{factor * static_cast<double>(ru->userTime) / 1e9,
                     factor * static_cast<double>(ru->systemTime) / 1e9};
}

std::string userName(uint32_t uid) {
    auto& cache = userNames();
    {
        // Known names need only the shared lock, so readers do not block one another. The name is
        // copied out before the lock is released.
        std::shared_lock reading(cache.lock);
        if (auto it = cache.names.find(uid); it != cache.names.end()) return it->second;
    }
    // The user database may be remote (NSS): ask it without holding the lock. Two first
    // callers may both ask; the first answer stored is the one every caller gets.
    std::optional<std::string> found;
    if (auto t = table()) found = t->userName(uid);
    // An unknown uid is stored as its digits, such as "501", and keeps them: a later entry in the
    // user database is not noticed.
    std::string name = found && !found->empty() ? text(*found) : std::to_string(uid);
    std::unique_lock writing(cache.lock);
    return cache.names.emplace(uid, std::move(name)).first->second;
}

ProcessArguments parseArgumentArea(std::string_view area) {
    if (area.size() <= 4) return {};
    int32_t argc = 0;
    // The bytes need not be aligned for an int32_t, so the count is copied out. A zero or negative
    // count means no arguments.
    std::memcpy(&argc, area.data(), sizeof argc);
    const size_t wanted = argc > 0 ? static_cast<size_t>(argc) : 0;

    // The executable path, then the NUL padding after it.
    size_t pos = area.find('\0', 4);
    if (pos == std::string_view::npos || pos + 1 >= area.size()) return {};
    pos = area.find_first_not_of('\0', pos + 1);
    if (pos == std::string_view::npos) return {};

    std::vector<std::string> pieces;
    while (pos < area.size()) {
        size_t nul = area.find('\0', pos);
        if (nul == std::string_view::npos) break;  // an unterminated last piece is dropped
        std::string_view piece = area.substr(pos, nul - pos);
        pos = nul + 1;
        if (!piece.empty()) {
            pieces.push_back(Shell::decodeUtf8(std::string(piece)));
        } else if (pieces.size() >= wanted) {
            break;  // the empty string after the environment
        }
    }

    ProcessArguments out;
    // With a count of 2 and the pieces "ls", "-l" and "A=1", the first two become arguments and
    // the last the environment. The minimum keeps the iterators in range when the count exceeds
    // the pieces: a count of 5 makes all three arguments.
    size_t split = std::min(wanted, pieces.size());
    out.args.assign(std::make_move_iterator(pieces.begin()),
                    std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(split)));
    out.env.assign(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(split)),
                   std::make_move_iterator(pieces.end()));
    return out;
}

ProcessArguments arguments(int32_t pid) {
    auto t = table();
    if (!t) return {};
    auto area = t->argumentArea(pid);
    if (!area) return {};
    // The table may give raw bytes or lists that are already split. Raw bytes are decoded while
    // they are parsed, so only the split lists need decoding here.
    if (const auto* raw = std::get_if<std::string>(&*area)) return parseArgumentArea(*raw);
    ProcessArguments split = std::get<ProcessArguments>(std::move(*area));
    for (auto& a : split.args) a = Shell::decodeUtf8(a);
    for (auto& e : split.env) e = Shell::decodeUtf8(e);
    return split;
}

std::optional<std::string> cwd(int32_t pid) {
    auto t = table();
    if (!t) return std::nullopt;
    auto raw = t->currentDirectory(pid);
    if (!raw) return std::nullopt;
    std::string dir = text(*raw);
    // A directory that is empty after the cut at the first NUL counts as unknown, so a returned
    // value is never "".
    if (dir.empty()) return std::nullopt;
    return dir;
}

double timebaseFactor() {
    // A null table is allowed here, because timebaseOf falls back to the default base for it.
    auto base = timebaseOf(table());
    return static_cast<double>(base.numer) / static_cast<double>(base.denom);
}

}  // namespace ProcInfo

std::optional<RawUsage> processUsage(int32_t pid) { return ProcInfo::usage(pid); }

std::vector<int32_t> allProcessIds() { return ProcInfo::allPids(); }

}  // namespace velko
