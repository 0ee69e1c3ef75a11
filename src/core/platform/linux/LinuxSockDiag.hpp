#pragma once
// The kernel's TCP socket tables through the socket-diagnostics netlink interface: one
// dump for both address families (one per family on a kernel that refuses that), each socket with
// its inode, endpoints, state and byte counters. The kernel filters by state itself, so asking for
// the listeners walks only the listening sockets, where /proc/net/tcp walks every bucket of the
// connection table on each read.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Descriptors.hpp"
#include "platform/Network.hpp"

namespace velko::platform::linux {

// What one datagram of a dump said about the dump as a whole.
struct DiagChunk {
    enum class Status { more, done, failed } status = Status::more;
    int error = 0;  // the kernel's error number when it answered with an error
};

// Appends the sockets of one datagram of a sock_diag dump to `out`, with their
// addresses and ports when `endpoints`. Every message's
// length is checked against the datagram and its kind's minimum; a message that does
// not fit fails the dump.
DiagChunk parseDiagDatagram(std::string_view datagram, bool endpoints,
                            std::vector<TcpSocketTraffic>& out);

// Every TCP socket of this network namespace, IPv4 and IPv6. Nothing when the
// kernel offers no sock_diag; `complete` false when a dump failed or was cut off.
std::optional<TcpSocketTable> dumpTcpSockets(bool endpoints);

// Every TCP socket of this network namespace (IPv4 and IPv6) in a listed state, keyed by
// inode; `listeningOnly` asks for the listeners alone. Nothing when the interface cannot
// be used (no netlink socket, an old kernel) or a dump broke off: the caller reads
// /proc/net instead.
std::optional<std::unordered_map<uint64_t, SocketInfo>> tcpSocketsByDiag(bool listeningOnly);

}  // namespace velko::platform::linux
