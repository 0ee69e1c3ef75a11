/*
 * Answers descriptor queries from tables that a test fills by hand. The helpers append entries to
 * a pid's list in `processes`, and a scan from beginScan() reads those same lists live, so a
 * change between two queries shows even within one scan. Apart from listeners(), the scan's
 * queries raise the owner's counters, which lets a test check how often the code asked. No lock
 * guards the tables, so they must not be edited while another thread scans.
 */
#pragma once
// In-memory descriptor tables: pid → descriptors, with socket details and file paths.

#include <algorithm>
#include <map>
#include <set>

#include "platform/Descriptors.hpp"

namespace velko::fakes {

// The helpers below fill this by position, so the order of the fields matters.
struct FakeDescriptor {
    int32_t fd = 0;
    platform::DescriptorKind kind = platform::DescriptorKind::other;
    std::optional<platform::SocketInfo> socket;  // for sockets
    std::optional<std::string> path;             // for files
};

class FakeDescriptors final : public platform::Descriptors {
public:
    std::map<int32_t, std::vector<FakeDescriptor>> processes;
    std::vector<platform::SocketInfo> table;  // every listener the system shows
    // Processes whose descriptors cannot be listed, though their count shows.
    std::set<int32_t> unreadable;
    // Whether the count of a process's descriptors is told (as its list's length).
    bool countsKnown = true;
    int listQueries = 0;
    int socketQueries = 0;
    int pathQueries = 0;
    int countQueries = 0;

    // Adds to the process's own list only; `table`, which listeners() returns, has to be filled
    // separately.
    void listen(int32_t pid, int32_t fd, uint16_t port, std::string address, bool ipv4) {
        processes[pid].push_back({fd, platform::DescriptorKind::socket,
                                  platform::SocketInfo{true, platform::TcpState::listening, port,
                                                       ipv4, std::move(address)},
                                  std::nullopt});
    }
    void connected(int32_t pid, int32_t fd) {
        processes[pid].push_back(
            {fd, platform::DescriptorKind::socket,
             platform::SocketInfo{true, platform::TcpState::established, 40000, true, "127.0.0.1"},
             std::nullopt});
    }
    // A socket of any kind with its identity.
    void socket(int32_t pid, int32_t fd, uint64_t inode) {
        platform::SocketInfo info;
        info.tcp = true;
        info.state = platform::TcpState::established;
        info.inode = inode;
        processes[pid].push_back({fd, platform::DescriptorKind::socket, info, std::nullopt});
    }
    // Removes every entry with this fd. Indexing creates an empty list for an unknown pid, which
    // list() then reports as a process with no descriptors instead of nullopt.
    void closeDescriptor(int32_t pid, int32_t fd) {
        std::erase_if(processes[pid], [&](const FakeDescriptor& d) { return d.fd == fd; });
    }
    void file(int32_t pid, int32_t fd, std::string path) {
        processes[pid].push_back(
            {fd, platform::DescriptorKind::vnode, std::nullopt, std::move(path)});
    }

    std::unique_ptr<platform::DescriptorScan> beginScan() override {
        return std::make_unique<Scan>(*this);
    }

private:
    struct Scan final : platform::DescriptorScan {
        explicit Scan(FakeDescriptors& owner) : owner(owner) {}
        // A reference, not a copy: the scan must not outlive the fake that made it.
        FakeDescriptors& owner;
        // The first entry wins if an fd was added twice. The pointer leads into the live list, so
        // it holds only until that list changes.
        const FakeDescriptor* find(int32_t pid, int32_t fd) {
            auto it = owner.processes.find(pid);
            if (it == owner.processes.end()) return nullptr;
            for (const auto& d : it->second)
                if (d.fd == fd) return &d;
            return nullptr;
        }
        std::optional<std::vector<platform::Descriptor>> list(int32_t pid) override {
            ++owner.listQueries;
            auto it = owner.processes.find(pid);
            if (it == owner.processes.end() || owner.unreadable.count(pid)) return std::nullopt;
            std::vector<platform::Descriptor> out;
            for (const auto& d : it->second) out.push_back({d.fd, d.kind});
            return out;
        }
        std::optional<platform::SocketInfo> socketInfo(int32_t pid, int32_t fd) override {
            ++owner.socketQueries;
            // An unknown pid, an unknown fd and a descriptor without socket details all give
            // nullopt.
            auto* d = find(pid, fd);
            return d ? d->socket : std::nullopt;
        }
        std::optional<std::string> vnodePath(int32_t pid, int32_t fd) override {
            ++owner.pathQueries;
            auto* d = find(pid, fd);
            return d ? d->path : std::nullopt;
        }
        std::vector<platform::SocketInfo> listeners() override { return owner.table; }
        std::optional<size_t> descriptorCount(int32_t pid) override {
            ++owner.countQueries;
            auto it = owner.processes.find(pid);
            // `unreadable` is not consulted here: a pid in that set with three entries gives
            // nullopt from list() but 3 from this call.
            if (!owner.countsKnown || it == owner.processes.end()) return std::nullopt;
            return it->second.size();
        }
    };
};

}  // namespace velko::fakes
