#pragma once
// Network configuration and counters: the interface list with byte counters and
// flags, the primary IPv4 interface, interface display names, interface addresses,
// and the TCP sockets of the machine with their byte counters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velko::platform {

struct InterfaceCounters {
    std::string name;
    uint32_t flags = 0;  // interface flags; the loopback bit is 8
    uint64_t received = 0;
    uint64_t sent = 0;
};

struct InterfaceName {
    std::string bsdName;
    std::optional<std::string> displayName;
};

struct InterfaceAddress {
    std::string name;
    int family = 0;       // AF_INET (2), AF_INET6, …
    std::string numeric;  // numeric host text
};

// One TCP socket of the machine with the bytes that went through it since it opened.
struct TcpSocketTraffic {
    uint64_t inode = 0;  // the socket's identity, as the descriptor scan reports it
    bool ipv4 = false;   // else IPv6
    std::string state;   // "ESTABLISHED", "LISTEN", "TIME_WAIT", …
    // The endpoints are filled only when asked for (they cost more than the rest).
    std::string localAddress;
    uint16_t localPort = 0;  // host byte order
    std::string remoteAddress;
    uint16_t remotePort = 0;
    uint64_t received = 0;  // payload bytes received
    uint64_t sent = 0;      // payload bytes sent and acknowledged by the peer
};

// Every TCP socket the system shows, from one pass over its socket tables.
struct TcpSocketTable {
    // False when the pass was cut off or failed: the list is not the whole table.
    bool complete = true;
    std::vector<TcpSocketTraffic> sockets;
};

class Network {
public:
    virtual ~Network() = default;
    static constexpr uint32_t loopbackFlag = 8;
    // Every interface with its cumulative counters; empty when the list cannot be read.
    virtual std::vector<InterfaceCounters> interfaceList() = 0;
    // The BSD name of the primary IPv4 interface, when there is one.
    virtual std::optional<std::string> primaryInterface() = 0;
    // Every network interface with its user-visible name.
    virtual std::vector<InterfaceName> interfaces() = 0;
    // The interface addresses, in the system's order.
    virtual std::vector<InterfaceAddress> addresses() = 0;
    // Every TCP socket with its byte counters; nothing where the system has no such
    // table (per-process traffic then comes from the system's statistics tool). Without
    // `endpoints` a backend may leave out sockets that carry no bytes of a descriptor
    // (listeners, time-wait and half-open entries).
    virtual std::optional<TcpSocketTable> tcpSockets(bool /*endpoints*/) { return std::nullopt; }
};

}  // namespace velko::platform
