/*
 * Holds interface lists and a TCP socket table that a test edits between readings, and returns
 * copies of them to the code under test. socket() and close() change the table in place, so a
 * later tcpSockets() call sees the new state while results already returned stay as they were.
 */
#pragma once
// Settable network configuration and counters.

#include "platform/Network.hpp"

namespace velko::fakes {

class FakeNetwork final : public platform::Network {
public:
    std::vector<platform::InterfaceCounters> counters;
    std::optional<std::string> primary;
    std::vector<platform::InterfaceName> names;
    std::vector<platform::InterfaceAddress> addressList;
    int interfaceQueries = 0;
    // The TCP socket table; unset: the system has none.
    std::optional<platform::TcpSocketTable> sockets;
    int socketTableQueries = 0;

    // Adds a socket to the table (creating the table), or updates the one with this inode.
    platform::TcpSocketTraffic& socket(uint64_t inode, uint64_t received, uint64_t sent) {
        if (!sockets) sockets.emplace();
        for (auto& s : sockets->sockets)
            if (s.inode == inode) {
                // Totals are replaced, not added to: calling with 100 and then 250 received leaves
                // 250.
                s.received = received;
                s.sent = sent;
                return s;
            }
        platform::TcpSocketTraffic s;
        s.inode = inode;
        s.ipv4 = true;
        s.state = "ESTABLISHED";
        s.received = received;
        s.sent = sent;
        // The returned reference leads into the table, so the caller can adjust other fields, but
        // adding or closing sockets may invalidate it.
        return sockets->sockets.emplace_back(std::move(s));
    }
    void close(uint64_t inode) {
        // Closing the last socket leaves an empty table, which differs from an unset one.
        if (sockets)
            std::erase_if(sockets->sockets, [&](const auto& s) { return s.inode == inode; });
    }

    std::vector<platform::InterfaceCounters> interfaceList() override { return counters; }
    std::optional<std::string> primaryInterface() override { return primary; }
    std::vector<platform::InterfaceName> interfaces() override {
        ++interfaceQueries;
        return names;
    }
    std::vector<platform::InterfaceAddress> addresses() override { return addressList; }
    std::optional<platform::TcpSocketTable> tcpSockets(bool) override {
        ++socketTableQueries;
        return sockets;
    }
};

}  // namespace velko::fakes
