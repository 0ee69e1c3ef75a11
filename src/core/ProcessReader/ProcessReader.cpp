#include "velko/ProcessReader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "ProcInfo.hpp"
#include "cvelko/velko.h"
#include "platform/System.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

constexpr double endedKeptFor = 600.0;  // seconds an ended process stays listed

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// ticks × numer ÷ denom, truncated, computed in integers so no precision is lost.
uint64_t ticksToNs(uint64_t ticks, platform::Timebase base) {
    if (base.numer == 0 || base.denom == 0 || base.numer == base.denom) return ticks;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    uint64_t whole = ticks / base.denom;
    uint64_t rest = ticks % base.denom;
    if (whole > max / base.numer) return max;
    uint64_t ns = whole * base.numer;
    uint64_t part = rest * base.numer / base.denom;
    return ns > max - part ? max : ns + part;
}

// The counters of one process as the kernel's resource-usage and task records give them.
RawUsage rawUsage(const platform::ResourceUsageV6& ru,
                  const std::optional<platform::TaskInfo>& task, platform::Timebase base) {
    RawUsage u;
    u.cpuNs = ticksToNs(saturatingAdd(ru.userTime, ru.systemTime), base);
    u.footprint = ru.physFootprint;
    u.energyNj = ru.energyNj != 0 ? ru.energyNj : ru.billedEnergy;
    u.diskRead = ru.diskBytesRead;
    u.diskWrite = ru.diskBytesWritten;
    u.wakeups = saturatingAdd(ru.pkgIdleWakeups, ru.interruptWakeups);
    u.threads = task ? task->threadCount : 0;
    return u;
}

// The growth of a cumulative counter per second; 0 when it went backwards.
double rate(uint64_t now, uint64_t before, double dt) {
    return now < before ? 0.0 : static_cast<double>(now - before) / dt;
}

// Kernel bytes up to the first NUL, as UTF-8.
std::string kernelText(const std::string& bytes) {
    auto nul = bytes.find('\0');
    return Shell::decodeUtf8(nul == std::string::npos ? bytes : bytes.substr(0, nul));
}

// In a unit of a user's session (an app's scope or slice) the oldest process started
// the others: it is responsible for them, where nothing more precise says otherwise.
void assignUnitResponsibility(platform::Apps& apps, std::vector<ProcessSample>& result,
                              const std::vector<size_t>& unanswered) {
    std::unordered_map<std::string, size_t> oldest;  // unit → position of its oldest process
    std::vector<std::pair<size_t, std::string>> members;
    members.reserve(unanswered.size());
    for (size_t i : unanswered) {
        const ProcessSample& s = result[i];
        auto unit = apps.processUnit(s.pid, s.startTime);
        if (!unit || unit->kind != platform::ProcessUnit::Kind::sessionApp) continue;
        auto [it, fresh] = oldest.try_emplace(unit->key, i);
        const ProcessSample& held = result[it->second];
        if (!fresh &&
            (s.startTime < held.startTime || (s.startTime == held.startTime && s.pid < held.pid)))
            it->second = i;
        members.emplace_back(i, std::move(unit->key));
    }
    for (auto& [i, key] : members) result[i].responsiblePid = result[oldest[key]].pid;
}

}  // namespace

ProcessReader::ProcessReader()
    : responsiblePid([](int32_t pid) { return static_cast<int32_t>(velko_responsible_pid(pid)); }) {
}

std::vector<ProcessSample> ProcessReader::sample() {
    if (auto apps = platform::system().apps) apps->prepare();
    return sampleOf(ProcInfo::allPids());
}

std::vector<ProcessSample> ProcessReader::sampleFor(const std::vector<int32_t>& wanted) {
    auto& sys = platform::system();
    const std::vector<int32_t> all = ProcInfo::allPids();
    std::unordered_map<int32_t, size_t> position;  // in the kernel's listing
    position.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) position.emplace(all[i], i);

    std::unordered_set<int32_t> chosen;
    std::vector<int32_t> fresh;
    const auto add = [&](int32_t pid) {
        if (pid > 0 && position.count(pid) && chosen.insert(pid).second) fresh.push_back(pid);
    };
    for (int32_t pid : wanted) add(pid);

    // The members of every session unit that one of the chosen processes runs in, by
    // unit, read once for the whole table when first needed.
    std::optional<std::unordered_map<std::string, std::vector<int32_t>>> unitMembers;
    const auto membersOf = [&](const std::string& key) -> const std::vector<int32_t>& {
        if (!unitMembers) {
            unitMembers.emplace();
            for (int32_t pid : all) {
                const auto bsd = sys.processes ? sys.processes->bsdInfo(pid) : std::nullopt;
                if (!bsd) continue;
                auto unit = sys.apps->processUnit(pid, bsd->startTime());
                if (unit && unit->kind == platform::ProcessUnit::Kind::sessionApp)
                    (*unitMembers)[unit->key].push_back(pid);
            }
        }
        static const std::vector<int32_t> none;
        auto it = unitMembers->find(key);
        return it == unitMembers->end() ? none : it->second;
    };

    // Grow the set until it holds every process that the chosen ones' records lead to;
    // each process is read once, in the round that found it.
    ProcessReader probe;
    probe.netEnabled = false;
    probe.identityOnly = identityOnly;
    probe.responsiblePid = responsiblePid;
    probe.gpuPerProcess = gpuPerProcess;
    probe.privilegedUsage = privilegedUsage;
    std::vector<ProcessSample> result;
    std::vector<bool> unitDecides;  // by position in `result`: no responsible process of its own
    while (!fresh.empty()) {
        std::vector<int32_t> round;
        round.swap(fresh);
        for (auto& s : probe.sampleOf(round)) {
            add(s.ppid);
            add(s.responsiblePid);
            const int32_t responsible = responsiblePid ? responsiblePid(s.pid) : -1;
            add(responsible);
            unitDecides.push_back(responsible < 1);
            if (responsible < 1 && sys.apps) {
                auto unit = sys.apps->processUnit(s.pid, s.startTime);
                if (unit && unit->kind == platform::ProcessUnit::Kind::sessionApp)
                    for (int32_t member : membersOf(unit->key)) add(member);
            }
            result.push_back(std::move(s));
        }
    }
    std::vector<size_t> order(result.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return position[result[a].pid] < position[result[b].pid];
    });
    std::vector<ProcessSample> sorted;
    sorted.reserve(result.size());
    std::vector<size_t> unanswered;
    for (size_t i : order) {
        if (unitDecides[i]) {
            // A round saw only part of its unit: the oldest member is chosen over all.
            result[i].responsiblePid = result[i].pid;
            unanswered.push_back(sorted.size());
        }
        sorted.push_back(std::move(result[i]));
    }
    if (sys.apps) assignUnitResponsibility(*sys.apps, sorted, unanswered);
    lastSeen_.clear();
    for (const auto& s : sorted) lastSeen_.emplace(s.pid, s);
    return sorted;
}

std::vector<ProcessSample> ProcessReader::sampleOf(const std::vector<int32_t>& pids) {
    auto& sys = platform::system();
    const Instant now = sys.clock ? sys.clock->now() : 0.0;
    const std::map<int32_t, double> gpu =
        gpuPerProcess && !identityOnly ? gpuPerProcess() : std::map<int32_t, double>{};

    // Counters first, for every process, so that the refused ones go to the helper in
    // one request. The rest of each process's records come from the same read.
    const auto table = sys.processes;
    const platform::Timebase base = table ? table->timebase() : platform::Timebase{};
    std::vector<platform::ProcessRecord> records(pids.size());
    std::unordered_map<int32_t, RawUsage> usage;
    usage.reserve(pids.size());
    std::vector<int32_t> denied;
    // When each process's counters were read: a pass over thousands of processes takes
    // tens of milliseconds, more on its first, cold tick than on later ones, so a rate
    // over the time between two passes' starts would be off by that difference.
    std::vector<Instant> readAt(pids.size(), now);
    for (size_t i = 0; i < pids.size(); ++i) {
        if (table)
            records[i] =
                identityOnly ? table->identityRecord(pids[i]) : table->processRecord(pids[i]);
        if (sys.clock) readAt[i] = sys.clock->now();
        if (records[i].usage)
            usage[pids[i]] = rawUsage(*records[i].usage, records[i].task, base);
        else if (!identityOnly)
            denied.push_back(pids[i]);
    }
    if (!denied.empty() && privilegedUsage) {
        const auto answered = privilegedUsage(denied);
        const Instant answeredAt = sys.clock ? sys.clock->now() : now;
        for (const auto& [pid, u] : answered) usage[pid] = u;
        for (size_t i = 0; i < pids.size(); ++i)
            if (!records[i].usage && answered.count(pids[i])) readAt[i] = answeredAt;
    }
    // Refused and not answered by the helper: what the kernel shows every user, where it
    // shows anything, is better than zeros; its disk and energy counters are unknown.
    std::vector<bool> partial(pids.size(), false);  // by position in `pids`
    for (size_t i = 0; i < pids.size(); ++i) {
        if (records[i].usage || !records[i].openUsage || usage.count(pids[i])) continue;
        usage[pids[i]] = rawUsage(*records[i].openUsage, records[i].task, base);
        partial[i] = true;
    }
    // Network totals of every process from one source, read at one moment, after the
    // records: what they say of each process spares the socket table's reader work.
    std::optional<NetTraffic> net;
    if (!netEnabled || identityOnly) {
        net = NetTraffic{{}, "off"};
    } else {
        if (netTraffic) net = netTraffic(pids);
        if (!net) {
            std::vector<ProcessActivity> activity(pids.size());
            for (size_t i = 0; i < pids.size(); ++i) {
                activity[i].pid = pids[i];
                if (records[i].bsd) activity[i].startTime = records[i].bsd->startTime();
                if (const auto& ran = records[i].scheduled)
                    activity[i].scheduled = std::pair{ran->ranNs, ran->runs};
            }
            net = systemTraffic(activity);
        }
    }
    // Totals answered again are those of the source's last read, and of its moment.
    const bool repeated = net && net->repeated;
    Instant netAt = sys.clock ? sys.clock->now() : now;
    if (repeated)
        netAt = lastNetAt_;
    else if (net)
        lastNetAt_ = netAt;

    // Energy from the machine's counters needs only CPU times, which every process shows.
    const bool modelledEnergy =
        !identityOnly && energyPerProcess && energyPerProcess(usage, gpu, now);

    std::unordered_map<int32_t, Prev> nextPrev;
    nextPrev.reserve(pids.size());
    std::vector<ProcessSample> result;
    result.reserve(pids.size());
    std::unordered_map<int32_t, Identity> nextIdentities;
    nextIdentities.reserve(pids.size());
    std::vector<size_t> unanswered;  // positions in `result` without a responsible process

    for (size_t i = 0; i < pids.size(); ++i) {
        const int32_t pid = pids[i];
        const platform::ProcessRecord& record = records[i];
        if (!record.shortBsd) continue;  // gone, or not describable: not identified
        const ShortBsdInfo& brief = *record.shortBsd;
        const Instant startTime = record.bsd ? record.bsd->startTime() : now;
        const std::string kernelName = record.name ? kernelText(*record.name) : std::string();

        // Path and name stay with the process while it lives; a new start time or a new
        // kernel name (an exec) means a different program.
        Identity identity;
        auto known = identities_.find(pid);
        if (record.bsd && known != identities_.end() && known->second.startTime == startTime &&
            known->second.kernelName == kernelName) {
            identity = std::move(known->second);
        } else {
            identity.startTime = startTime;
            identity.kernelName = kernelName;
            identity.path = ProcInfo::path(pid);
            if (identity.path.empty()) {
                identity.name = kernelName;
            } else {
                auto slash = identity.path.rfind('/');
                identity.name =
                    slash == std::string::npos ? identity.path : identity.path.substr(slash + 1);
            }
        }

        ProcessSample s;
        s.pid = pid;
        s.ppid = brief.ppid;
        s.uid = brief.uid;
        s.user = ProcInfo::userName(brief.uid);
        s.name = identity.name;
        s.path = identity.path;
        s.startTime = startTime;
        s.suspended = brief.isStopped();
        const int32_t responsible = responsiblePid ? responsiblePid(pid) : -1;
        s.responsiblePid = responsible < 1 ? pid : responsible;
        if (responsible < 1) unanswered.push_back(result.size());
        if (auto g = gpu.find(pid); g != gpu.end()) s.gpu = g->second;

        if (auto found = usage.find(pid); found != usage.end()) {
            const RawUsage& u = found->second;
            const bool full = !partial[i];
            std::pair<uint64_t, uint64_t> traffic{0, 0};
            if (net)
                if (auto n = net->bytes.find(pid); n != net->bytes.end()) traffic = n->second;
            // A process new since the source's last read has its totals from the next
            // one: until then it counts from nothing, as of that read.
            if (repeated && !prev_.count(pid)) traffic = {0, 0};
            Prev next{u, traffic, readAt[i], net ? net->source : std::string(), netAt, full};
            if (auto p = prev_.find(pid); p != prev_.end()) {
                const Prev& before = p->second;
                if (!net) {  // no figures this time: the last ones stand
                    next.net = before.net;
                    next.netSource = before.netSource;
                    next.netDate = before.netDate;
                } else if (repeated && net->source == before.netSource) {
                    // The source was not read again: the rates of its last read stand.
                    next.net = before.net;
                    next.netDate = before.netDate;
                    s.netInBps = next.netInBps = before.netInBps;
                    s.netOutBps = next.netOutBps = before.netOutBps;
                } else if (const double netDt = netAt - before.netDate;
                           netDt > 0 && net->source == before.netSource &&
                           !before.netSource.empty()) {
                    s.netInBps = next.netInBps = rate(traffic.first, before.net.first, netDt);
                    s.netOutBps = next.netOutBps = rate(traffic.second, before.net.second, netDt);
                }
                const double dt = readAt[i] - before.date;
                if (dt > 0) {
                    const double cpu = rate(u.cpuNs, before.usage.cpuNs, dt) / 1e9 * 100.0;
                    s.cpu = std::isnan(cpu) || cpu < 0 ? 0.0 : cpu;
                    // Counters from a different source than last time (the helper
                    // came or went) are not comparable: no rates from them. Modelled
                    // energy has one source whoever read the CPU times.
                    if (modelledEnergy || (full && before.full))
                        s.powerW = rate(u.energyNj, before.usage.energyNj, dt) / 1e9;
                    if (full && before.full) {
                        s.diskReadBps = rate(u.diskRead, before.usage.diskRead, dt);
                        s.diskWriteBps = rate(u.diskWrite, before.usage.diskWrite, dt);
                        s.idleWakeups = rate(u.wakeups, before.usage.wakeups, dt);
                    }
                }
            }
            nextPrev[pid] = std::move(next);
            s.memory = u.footprint;
            s.diskWritten = u.diskWrite;
            s.threads = u.threads;
            s.cpuTime = static_cast<double>(u.cpuNs) / 1e9;
        }

        nextIdentities.emplace(pid, std::move(identity));
        result.push_back(std::move(s));
    }

    if (sys.apps) assignUnitResponsibility(*sys.apps, result, unanswered);

    // Processes of the previous call that are not in this one have ended now; they go
    // to the front, lowest pid first among those found together.
    std::unordered_map<int32_t, size_t> present;
    present.reserve(result.size());
    for (size_t i = 0; i < result.size(); ++i) present.emplace(result[i].pid, i);
    std::vector<EndedProcess> gone;
    for (auto& [pid, last] : lastSeen_)
        if (!present.count(pid)) gone.push_back(EndedProcess{std::move(last), now});
    std::sort(gone.begin(), gone.end(), [](const EndedProcess& a, const EndedProcess& b) {
        return a.sample.pid < b.sample.pid;
    });
    ended_.insert(ended_.begin(), std::make_move_iterator(gone.begin()),
                  std::make_move_iterator(gone.end()));
    std::erase_if(ended_, [&](const EndedProcess& e) { return now - e.ended > endedKeptFor; });

    lastSeen_.clear();
    lastSeen_.reserve(result.size());
    for (const auto& s : result) lastSeen_.emplace(s.pid, s);
    prev_ = std::move(nextPrev);
    identities_ = std::move(nextIdentities);
    return result;
}

std::optional<NetTraffic> ProcessReader::systemTraffic(
    const std::vector<ProcessActivity>& processes) {
    if (auto traffic = sockets_.read(processes)) return traffic;
    if (sockets_.available()) return std::nullopt;  // the table was not whole this time
    // The tool prints nothing when it fails or times out.
    NetTopReader::Counters counters = netTop_.read();
    if (counters.empty()) return std::nullopt;
    return NetTraffic{std::move(counters), "nettop"};
}

}  // namespace velko
