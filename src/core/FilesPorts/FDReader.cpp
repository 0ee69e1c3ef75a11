/*
 * Walks the open descriptors of processes to find the ports they listen on, their established TCP
 * connections and their open files. The public scans choose flags for one shared routine, which
 * collects raw listeners, optionally adds those no readable process accounted for, then merges and
 * sorts them. Two separate lookups stop early instead: one asks whether a process holds a
 * listener, the other who holds given socket inodes. A process whose descriptors cannot be listed
 * is skipped.
 */
#include <algorithm>
#include <unordered_set>

#include "platform/System.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/HelperClient.hpp"
#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

std::string ListeningPort::id() const {
    // For example "412-8080-*" for pid 412 listening on port 8080 at the wildcard address.
    return std::to_string(pid) + "-" + std::to_string(port) + "-" + address;
}

VELKO_RECORD(ListeningPort, VELKO_KEY(port), VELKO_KEY(address), VELKO_KEY(pid),
             VELKO_KEY(processName), VELKO_KEY(isLocalOnly), VELKO_LATER_KEY(ownerKnown))
VELKO_RECORD(OpenFile, VELKO_KEY(pid), VELKO_KEY(processName), VELKO_KEY(path))

// Written only: the connection counts are keyed by pid as text.
void to_json(nlohmann::json& j, const FDSummary& s) {
    nlohmann::json connections = nlohmann::json::object();
    for (const auto& [pid, n] : s.connections) connections[std::to_string(pid)] = n;
    j = {{"listening", s.listening}, {"connections", connections}, {"files", s.files}};
}

namespace FDReader {

namespace {

ListeningPort listenerOf(const platform::SocketInfo& info, int32_t pid, const std::string& name) {
    std::string address = info.localAddress;
    // Decided on the raw address, before the wildcard forms are folded into "*". Any address
    // starting with 127. counts as local for IPv4, but just ::1 for IPv6.
    bool local = info.ipv4 ? address.starts_with("127.") : address == "::1";
    if (address == "0.0.0.0" || address == "::") address = "*";
    return {info.localPort, address, pid, name, local};
}

FDSummary scanWith(const std::vector<std::pair<int32_t, std::string>>& pids, bool files,
                   bool sockets, bool everyListener, bool connections = true) {
    using platform::DescriptorKind;
    using platform::TcpState;
    FDSummary out;
    if (!files && !sockets) return out;
    auto scan = platform::system().descriptors->beginScan();
    std::vector<ListeningPort> found;
    // Inodes of listeners already tied to a process, so the system-wide pass below does not report
    // them again.
    std::unordered_set<uint64_t> placed;
    for (const auto& [pid, name] : pids) {
        auto list = scan->list(pid);
        if (!list) continue;  // gone, or not ours to read
        for (const auto& d : *list) {
            if (sockets && d.kind == DescriptorKind::socket) {
                auto info =
                    connections ? scan->socketInfo(pid, d.fd) : scan->listenerInfo(pid, d.fd);
                if (!info || !info->tcp) continue;
                if (info->state == TcpState::established) {
                    // Counted per descriptor. A pid with no established connection has no entry at
                    // all.
                    out.connections[pid] += 1;
                } else if (info->state == TcpState::listening) {
                    if (info->inode != 0) placed.insert(info->inode);
                    found.push_back(listenerOf(*info, pid, name));
                }
            } else if (files && d.kind == DescriptorKind::vnode) {
                auto path = scan->vnodePath(pid, d.fd);
                // Vnodes with no readable path and device nodes such as /dev/null are left out of
                // the file list.
                if (!path || path->empty() || path->starts_with("/dev/")) continue;
                out.files.push_back({pid, name, *path});
            }
        }
    }
    if (everyListener) {
        // Listeners whose holder we could not read: the helper may know it.
        std::vector<platform::SocketInfo> unplaced;
        // An inode of 0 cannot be matched to an owner, so such listeners are dropped here.
        for (auto& info : scan->listeners())
            if (info.inode != 0 && !placed.count(info.inode)) unplaced.push_back(std::move(info));
        std::vector<uint64_t> inodes;
        for (const auto& info : unplaced) inodes.push_back(info.inode);
        const auto owners = HelperClient::socketOwners(inodes);
        for (const auto& info : unplaced) {
            auto owner = owners.find(info.inode);
            if (owner != owners.end()) {
                found.push_back(listenerOf(info, owner->second.first, owner->second.second));
            } else {
                // Pid 0 and an empty name fill the owner fields; ownerKnown tells this apart from
                // a real pid 0.
                auto unknown = listenerOf(info, 0, "");
                unknown.ownerKnown = false;
                found.push_back(std::move(unknown));
            }
        }
    }
    // One entry per (pid, port, local-only): the IPv4 and IPv6 wildcard listeners of a
    // server are one port to the user. The first found wins.
    std::unordered_set<std::string> seen;
    for (auto& p : found) {
        // Built before p is moved from. Listeners with unknown owners share pid 0, so two of them
        // on the same port and with the same locality also merge: both give "0-8080-false".
        std::string key = std::to_string(p.pid) + "-" + std::to_string(p.port) + "-" +
                          (p.isLocalOnly ? "true" : "false");
        if (seen.insert(key).second) out.listening.push_back(std::move(p));
    }
    std::stable_sort(
        out.listening.begin(), out.listening.end(),
        [](const ListeningPort& a, const ListeningPort& b) { return a.port < b.port; });
    return out;
}

}  // namespace

FDSummary scan(const std::vector<std::pair<int32_t, std::string>>& pids, bool files, bool sockets) {
    return scanWith(pids, files, sockets, false);
}

FDSummary scanEveryListener(const std::vector<std::pair<int32_t, std::string>>& pids,
                            bool connections) {
    return scanWith(pids, false, true, true, connections);
}

std::vector<int32_t> listenerHolders(const std::vector<int32_t>& pids) {
    using platform::DescriptorKind;
    std::vector<int32_t> out;
    auto scan = platform::system().descriptors->beginScan();
    for (int32_t pid : pids) {
        auto list = scan->list(pid);
        if (!list) continue;
        for (const auto& d : *list) {
            if (d.kind != DescriptorKind::socket) continue;
            // One listener is enough, so the pid is added once and its remaining descriptors are
            // not read.
            if (scan->listenerInfo(pid, d.fd)) {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

std::vector<OpenFile> openFiles(const std::vector<int32_t>& pids) {
    std::vector<std::pair<int32_t, std::string>> named;
    named.reserve(pids.size());
    // File entries carry the name they were scanned with, so processName is empty in this result.
    for (int32_t pid : pids) named.emplace_back(pid, std::string());
    return scanWith(named, true, false, false).files;
}

std::vector<SocketHolder> socketHolders(std::unordered_set<uint64_t> inodes) {
    std::vector<SocketHolder> holders;
    if (inodes.empty()) return holders;
    auto& sys = platform::system();
    auto scan = sys.descriptors->beginScan();
    for (int32_t pid : sys.processes->listAllPids()) {
        auto list = scan->list(pid);
        if (!list) continue;
        for (const auto& d : *list) {
            if (d.kind != platform::DescriptorKind::socket) continue;
            auto info = scan->socketInfo(pid, d.fd);
            // Erasing doubles as the membership test and makes the first process found the sole
            // holder reported, even where several share the socket. inodes is a by-value
            // parameter, so the caller's set is untouched.
            if (!info || !inodes.erase(info->inode)) continue;
            holders.push_back({info->inode, pid, sys.processes->processName(pid).value_or("")});
        }
        // Every requested inode is placed, so the remaining pids need no scan.
        if (inodes.empty()) break;
    }
    return holders;
}

}  // namespace FDReader
}  // namespace velko

VELKO_RECORD_HASH(velko::ListeningPort)
VELKO_RECORD_HASH(velko::OpenFile)
