#include "Access.hpp"

#include <grp.h>

#include <algorithm>
#include <vector>

namespace velko::helper {

namespace {

std::optional<uint32_t> groupId(const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return static_cast<uint32_t>(found->gr_gid);
}

}  // namespace

Access::Access(std::set<std::string> allowedPaths, std::set<uint32_t> machineGroups)
    : allowedPaths_(std::move(allowedPaths)), machineGroups_(std::move(machineGroups)) {}

std::set<uint32_t> Access::machineGroupsNamed(const std::optional<std::string>& name) {
    std::set<uint32_t> ids;
    if (name) {
        if (const auto id = groupId(*name)) ids.insert(*id);
        return ids;
    }
    if (const auto id = groupId(defaultGroup)) return {*id};
    for (const char* fallback : {"sudo", "wheel"})
        if (const auto id = groupId(fallback)) ids.insert(*id);
    return ids;
}

Clearance Access::decide(const PeerFacts& facts) const {
    if (!facts.executable) return Clearance::none;
    // The listed files as this process sees them: a look-alike mounted over a listed
    // path in another mount namespace is another file.
    const bool listed =
        std::any_of(allowedPaths_.begin(), allowedPaths_.end(),
                    [&](const std::string& path) { return IPC::fileId(path) == facts.executable; });
    if (!listed) return Clearance::none;
    const bool member = facts.uid == 0 || machineGroups_.count(facts.gid) ||
                        std::any_of(facts.groups.begin(), facts.groups.end(),
                                    [&](uint32_t gid) { return machineGroups_.count(gid) > 0; });
    return member ? Clearance::machine : Clearance::listed;
}

Clearance Access::check(const IPC::Peer& peer) const {
    PeerFacts facts;
    facts.executable = peer.executable();
    facts.uid = peer.uid();
    facts.gid = peer.gid();
    Clearance clearance = decide(facts);
    // The supplementary groups cost a read of the process's status: only when they
    // can still make a difference.
    if (clearance == Clearance::listed && !machineGroups_.empty()) {
        if (const auto groups = peer.groups()) facts.groups = *groups;
        clearance = decide(facts);
    }
    // What was read belongs to the peer only if the pinned process is still there:
    // otherwise the pid may have named another process meanwhile.
    if (!peer.sameProcess()) return Clearance::none;
    return clearance;
}

}  // namespace velko::helper
