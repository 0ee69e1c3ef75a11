#pragma once
// Who may talk to the helper, decided once per connection when it is accepted:
// the peer's running executable must be a listed file (by identity, not by path
// text), and the requests that change the machine also need a root peer or a member
// of the helper's group.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velko/IPC.hpp"

namespace velko::helper {

// What a connection may ask, as the dispatcher is told.
enum class Clearance : int {
    none = 0,     // not an allowed executable: every request gets "Not allowed"
    listed = 1,   // an allowed executable: the requests that only read
    machine = 2,  // allowed, and root or a member of the group: fans and charging too
};

// The facts about one peer the decision rests on.
struct PeerFacts {
    std::optional<IPC::FileId> executable;
    uint32_t uid = static_cast<uint32_t>(-1);
    uint32_t gid = static_cast<uint32_t>(-1);
    std::vector<uint32_t> groups;  // supplementary
};

class Access {
public:
    Access(std::set<std::string> allowedPaths, std::set<uint32_t> machineGroups);

    // The clearance of a pinned peer: its executable and groups are read through the
    // pin, and the pin must still name the live process that connected afterwards.
    Clearance check(const IPC::Peer& peer) const;
    // The decision on facts already read.
    Clearance decide(const PeerFacts& facts) const;

    const std::set<std::string>& allowedPaths() const { return allowedPaths_; }
    const std::set<uint32_t>& machineGroups() const { return machineGroups_; }

    // Default name of the group whose members may change the machine.
    static constexpr const char* defaultGroup = "velko";
    // The ids of the group named `name`. With no name: the group "velko" if it
    // exists, else whichever of "sudo" and "wheel" exist. Empty when none exists
    // (then only root may change the machine).
    static std::set<uint32_t> machineGroupsNamed(const std::optional<std::string>& name);

private:
    std::set<std::string> allowedPaths_;
    std::set<uint32_t> machineGroups_;
};

}  // namespace velko::helper
