#pragma once
// The kernel's TCP socket tables through the socket-diagnostics netlink interface: the
// kernel filters by state itself, so asking for the listeners walks only the listening
// sockets, where /proc/net/tcp walks every bucket of the connection table on each read.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/Descriptors.hpp"

namespace velko::platform::linux {

// Every TCP socket of this network namespace (IPv4 and IPv6) in a listed state, keyed by
// inode; `listeningOnly` asks for the listeners alone. Nothing when the interface cannot
// be used (no netlink socket, an old kernel): the caller reads /proc/net instead.
std::optional<std::unordered_map<uint64_t, SocketInfo>> tcpSocketsByDiag(bool listeningOnly);

}  // namespace velko::platform::linux
