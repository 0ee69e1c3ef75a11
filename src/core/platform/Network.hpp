#pragma once
// Network configuration and counters: the interface list with byte counters and
// flags, the primary IPv4 interface, interface display names, interface addresses.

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
};

}  // namespace velko::platform
