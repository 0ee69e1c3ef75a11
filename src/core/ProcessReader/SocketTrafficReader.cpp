#include <algorithm>
#include <unordered_set>

#include "platform/System.hpp"
#include "velko/ProcessReader.hpp"

namespace velko {
namespace {

uint64_t grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

std::optional<NetTraffic> SocketTrafficReader::read(const std::vector<int32_t>& pids) {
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
    std::unordered_set<int32_t> alive(pids.begin(), pids.end());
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
    auto listOne = [&](int32_t pid, Process& process) {
        listed.insert(pid);
        auto inodes = scan->socketInodes(pid);
        process.readable = inodes.has_value();
        list(pid, process, inodes ? std::move(*inodes) : std::vector<uint64_t>{});
    };
    // The first read lists every process: it is a full search.
    if (reads_ == 1) lastFullSearch_ = 1;
    if (scan) {
        for (int32_t pid : pids) {
            auto [it, fresh] = processes_.try_emplace(pid);
            auto count = scan->descriptorCount(pid);
            // A new process, or one that opened or closed descriptors since its listing.
            if (fresh || (count && count != it->second.descriptors)) listOne(pid, it->second);
            it->second.descriptors = count;
        }
    }

    // Sockets of this table that no process is credited with yet: the processes seen
    // holding them take them. Returns how many are left that were not searched for.
    auto claim = [&] {
        size_t unknown = 0;
        for (auto& [inode, s] : sockets_) {
            if (s.seenAt != reads_ || s.owner != 0) continue;
            if (auto h = holders_.find(inode); h != holders_.end()) {
                s.owner = h->second;
                s.searched = false;
            } else if (!s.searched) {
                ++unknown;
            }
        }
        return unknown;
    };
    // Unknown sockets after that: most often a process that closed a connection and
    // opened another between two reads, so its count did not change; so the processes
    // that lost a socket from the table are listed again. A socket handed on by an ended
    // process, or a process's that this user may not read, is searched for among every
    // readable process now and then only.
    if (claim() > 0 && scan) {
        std::unordered_set<int32_t> lost;
        for (const auto& [inode, s] : sockets_)
            if (s.owner != 0 && s.seenAt != reads_) lost.insert(s.owner);
        for (int32_t pid : pids)
            if (lost.count(pid) && !listed.count(pid)) listOne(pid, processes_[pid]);
        if (claim() > 0 && reads_ - lastFullSearch_ >= static_cast<uint64_t>(fullSearchEvery)) {
            lastFullSearch_ = reads_;
            for (int32_t pid : pids) {
                Process& process = processes_[pid];
                if (process.readable && !listed.count(pid)) listOne(pid, process);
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
    std::vector<uint64_t> dropped;
    std::set_difference(process.inodes.begin(), process.inodes.end(), inodes.begin(), inodes.end(),
                        std::back_inserter(dropped));
    for (uint64_t inode : dropped) release(pid, process, inode);
    for (uint64_t inode : inodes) holders_.try_emplace(inode, pid);
    process.inodes = std::move(inodes);
}

void SocketTrafficReader::release(int32_t pid, Process& process, uint64_t inode) {
    if (auto h = holders_.find(inode); h != holders_.end() && h->second == pid) holders_.erase(h);
    auto s = sockets_.find(inode);
    if (s == sockets_.end() || s->second.owner != pid) return;
    Socket& socket = s->second;
    process.closedIn += grown(socket.received, socket.creditedIn);
    process.closedOut += grown(socket.sent, socket.creditedOut);
    // A process still holding it (a child it was handed to) counts on from here.
    socket.creditedIn = std::max(socket.creditedIn, socket.received);
    socket.creditedOut = std::max(socket.creditedOut, socket.sent);
    socket.owner = 0;
    socket.searched = false;
}

}  // namespace velko
