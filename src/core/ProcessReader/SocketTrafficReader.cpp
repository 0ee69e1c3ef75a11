#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/System.hpp"
#include "velko/ProcessReader.hpp"

namespace velko {
namespace {

uint64_t grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

std::optional<NetTraffic> SocketTrafficReader::read(const std::vector<int32_t>& pids) {
    std::vector<ProcessActivity> processes;
    processes.reserve(pids.size());
    for (int32_t pid : pids) processes.push_back({pid, 0, std::nullopt});
    return read(processes);
}

std::optional<NetTraffic> SocketTrafficReader::read(const std::vector<ProcessActivity>& processes) {
    ++calls_;
    if (last_ && calls_ < nextReadAt_) {
        NetTraffic again = *last_;
        again.repeated = true;
        return again;
    }
    auto& sys = platform::system();
    const double before = sys.clock ? sys.clock->threadCpu() : 0;
    auto out = readTable(processes);
    if (!out) {
        last_.reset();  // the next call reads again
        return out;
    }
    const double cost = sys.clock ? sys.clock->threadCpu() - before : 0;
    // The first read lists every process, which later reads do not: it sets no pace.
    readEvery_ = 1;
    if (paced && reads_ > 1 && cost > 0) {
        const double budget =
            std::max(passBudgetFloor, passBudgetPerProcess * static_cast<double>(processes.size()));
        readEvery_ = static_cast<int>(
            std::clamp(std::ceil(cost / budget), 1.0, static_cast<double>(maxCallsBetweenReads)));
    }
    nextReadAt_ = calls_ + static_cast<uint64_t>(readEvery_);
    last_ = out;
    return out;
}

std::optional<NetTraffic> SocketTrafficReader::readTable(
    const std::vector<ProcessActivity>& processes) {
    auto& sys = platform::system();
    std::optional<platform::TcpSocketTable> table;
    if (sys.network) table = sys.network->tcpSockets(false);
    available_ = table.has_value();
    // A table that is not whole would make its missing sockets look closed: this read
    // gives no figures, and the next whole one carries on from the last.
    if (!table || !table->complete) return std::nullopt;
    ++reads_;

    // An ended process takes its totals with it; its sockets may live on in a child,
    // which counts on from what they carried at the last read.
    std::unordered_set<int32_t> alive;
    alive.reserve(processes.size());
    for (const auto& p : processes) alive.insert(p.pid);
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (alive.count(it->first)) {
            ++it;
            continue;
        }
        for (uint64_t inode : it->second.inodes) release(it->first, it->second, inode);
        it = processes_.erase(it);
    }

    for (const auto& t : table->sockets) {
        if (t.inode == 0) continue;  // time-wait and half-open entries have no descriptor
        Socket& s = sockets_[t.inode];
        s.received = std::max(s.received, t.received);
        s.sent = std::max(s.sent, t.sent);
        s.seenAt = reads_;
    }

    auto scan = sys.descriptors ? sys.descriptors->beginScan() : nullptr;
    std::unordered_set<int32_t> listed;
    auto listOne = [&](int32_t pid, Process& process, const Scheduled& scheduled) {
        listed.insert(pid);
        auto inodes = scan->socketInodes(pid);
        process.readable = inodes.has_value();
        process.listedAt = scheduled;
        process.stale = false;
        list(pid, process, inodes ? std::move(*inodes) : std::vector<uint64_t>{});
    };
    // The first read lists every process: it is a full search.
    if (reads_ == 1) lastFullSearch_ = 1;
    size_t counted = 0;
    if (scan) {
        for (const auto& live : processes) {
            auto [it, fresh] = processes_.try_emplace(live.pid);
            Process& process = it->second;
            if (!fresh && live.startTime != 0 && process.startTime != 0 &&
                live.startTime != process.startTime) {
                // Another process under a known pid: the old one's totals went with it.
                for (uint64_t inode : process.inodes) release(live.pid, process, inode);
                process = Process{};
                fresh = true;
            }
            if (live.startTime != 0) process.startTime = live.startTime;
            // A process that has not run since its last look cannot have opened or
            // closed a descriptor: its sockets are the ones it had.
            if (!fresh && live.scheduled && process.checked == live.scheduled) continue;
            process.checked = live.scheduled;
            ++counted;
            // A new process, or one that opened or closed descriptors since its last
            // look, may hold sockets its listing does not show.
            auto count = scan->descriptorCount(live.pid);
            if (fresh || (count && count != process.descriptors)) process.stale = true;
            process.descriptors = count;
        }
    }
    countedLastRead_ = counted;

    // Sockets of this table that no process is credited with yet: the processes seen
    // holding them take them. Returns how many are left that were not searched for.
    auto claim = [&] {
        size_t unknown = 0;
        for (auto& [inode, s] : sockets_) {
            if (s.seenAt != reads_ || s.owner != 0) continue;
            if (auto h = holders_.find(inode); h != holders_.end()) {
                s.owner = h->second.front();
                s.searched = false;
            } else if (!s.searched) {
                ++unknown;
            }
        }
        return unknown;
    };
    // Unknown sockets: the processes whose listing may be out of date are listed (a
    // count that changed for files or pipes alone costs no listing while the table
    // holds no new socket). Unknown ones after that: most often a process that closed a
    // connection and opened another between two reads, so its count did not change; so
    // the processes that lost a socket from the table are listed again. A socket handed
    // on by an ended process, or a process's that this user may not read, is searched
    // for now and then only, among the readable processes that ran since their last
    // listing.
    if (claim() > 0 && scan) {
        for (const auto& live : processes)
            if (Process& process = processes_[live.pid]; process.stale && !listed.count(live.pid))
                listOne(live.pid, process, live.scheduled);
    }
    if (claim() > 0 && scan) {
        std::unordered_set<int32_t> lost;
        for (const auto& [inode, s] : sockets_)
            if (s.owner != 0 && s.seenAt != reads_) lost.insert(s.owner);
        for (const auto& live : processes)
            if (lost.count(live.pid) && !listed.count(live.pid))
                listOne(live.pid, processes_[live.pid], live.scheduled);
        if (claim() > 0 && reads_ - lastFullSearch_ >= static_cast<uint64_t>(fullSearchEvery)) {
            lastFullSearch_ = reads_;
            for (const auto& live : processes) {
                Process& process = processes_[live.pid];
                const bool ran = !live.scheduled || process.listedAt != live.scheduled;
                if (process.readable && ran && !listed.count(live.pid))
                    listOne(live.pid, process, live.scheduled);
            }
            claim();
            for (auto& [inode, s] : sockets_)
                if (s.seenAt == reads_ && s.owner == 0) s.searched = true;
        }
    }

    // What the first read's listing of every process did not place is searched for no more.
    if (reads_ == 1)
        for (auto& [inode, s] : sockets_)
            if (s.owner == 0) s.searched = true;
    listedLastRead_ = listed.size();

    // A socket missing from two tables in a row has closed; one missing once may only
    // have moved while the table was read. Its owner keeps what it carried.
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        Socket& s = it->second;
        if (reads_ - s.seenAt < 2) {
            ++it;
            continue;
        }
        if (s.owner != 0) {
            if (auto p = processes_.find(s.owner); p != processes_.end()) {
                p->second.closedIn += grown(s.received, s.creditedIn);
                p->second.closedOut += grown(s.sent, s.creditedOut);
            }
        }
        it = sockets_.erase(it);
    }

    NetTraffic out;
    out.source = source;
    for (const auto& [pid, p] : processes_)
        if (p.closedIn != 0 || p.closedOut != 0) out.bytes[pid] = {p.closedIn, p.closedOut};
    for (const auto& [inode, s] : sockets_) {
        if (s.owner == 0) continue;
        auto& total = out.bytes[s.owner];
        total.first += grown(s.received, s.creditedIn);
        total.second += grown(s.sent, s.creditedOut);
    }
    return out;
}

// The process's sockets as listed now: those it no longer holds are released, the new
// ones are known to be its.
void SocketTrafficReader::list(int32_t pid, Process& process, std::vector<uint64_t> inodes) {
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    std::vector<uint64_t> dropped, added;
    std::set_difference(process.inodes.begin(), process.inodes.end(), inodes.begin(), inodes.end(),
                        std::back_inserter(dropped));
    std::set_difference(inodes.begin(), inodes.end(), process.inodes.begin(), process.inodes.end(),
                        std::back_inserter(added));
    for (uint64_t inode : dropped) release(pid, process, inode);
    for (uint64_t inode : added) {
        auto& holders = holders_[inode];
        if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
    }
    process.inodes = std::move(inodes);
}

// The process no longer holds the socket (it closed it, or ended): what the socket
// carried so far stays with it, and another process seen holding it (a child it was
// handed to) counts on from here.
void SocketTrafficReader::release(int32_t pid, Process& process, uint64_t inode) {
    if (auto h = holders_.find(inode); h != holders_.end()) {
        std::erase(h->second, pid);
        if (h->second.empty()) holders_.erase(h);
    }
    auto s = sockets_.find(inode);
    if (s == sockets_.end() || s->second.owner != pid) return;
    Socket& socket = s->second;
    process.closedIn += grown(socket.received, socket.creditedIn);
    process.closedOut += grown(socket.sent, socket.creditedOut);
    socket.creditedIn = std::max(socket.creditedIn, socket.received);
    socket.creditedOut = std::max(socket.creditedOut, socket.sent);
    socket.owner = 0;
    socket.searched = false;
}

}  // namespace velko
