#pragma once
// The "socketOwners" request: which process holds each listening socket, for readers
// running as an ordinary user, who cannot read other users' descriptors. Read-only.

#include <cstddef>
#include <nlohmann/json.hpp>

namespace velko::helper {

// Most sockets looked for in one request.
inline constexpr size_t maxOwnerInodes = 4096;

// {"ok": true, "owners": [{"inode": N, "pid": P, "name": "sshd"}, …]} for the socket inodes of
// {"inodes": [N, …]} that some process holds; the first holder found is given.
nlohmann::json socketOwnersReply(const nlohmann::json& request);

}  // namespace velko::helper
