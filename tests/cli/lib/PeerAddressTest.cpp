// The peer address a connection is counted under: IPv4-mapped IPv6 peers count as the
// IPv4 address they are, so a second socket family is no way around the limit.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "PeerAddress.hpp"

namespace velko::cli {
namespace {

sockaddr_storage v4(const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    return ss;
}

sockaddr_storage v6(const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    return ss;
}

TEST(PeerAddress, MappedIpv4CountsAsIpv4AndOtherFamiliesAsNothing) {
    struct Case {
        sockaddr_storage address;
        const char* ip;
        int port;
    };
    const std::vector<Case> cases{
        {v4("127.0.0.1", 40000), "127.0.0.1", 40000},
        {v4("192.0.2.7", 1), "192.0.2.7", 1},
        {v6("::1", 65535), "::1", 65535},
        {v6("2001:db8::5", 443), "2001:db8::5", 443},
        {v6("::ffff:192.0.2.7", 8080), "192.0.2.7", 8080},
        {v6("::ffff:127.0.0.1", 9), "127.0.0.1", 9},
        // Not a mapped IPv4 address, though it starts alike.
        {v6("::ffff:0:0:1", 7), "::ffff:0:0:1", 7},
    };
    for (const auto& c : cases) {
        const PeerAddress p = peerAddress(c.address);
        EXPECT_EQ(p.ip, c.ip) << c.ip;
        EXPECT_EQ(p.port, c.port) << c.ip;
    }
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    const PeerAddress none = peerAddress(local);
    EXPECT_EQ(none.ip, "");
    EXPECT_EQ(none.port, 0);
}

}  // namespace
}  // namespace velko::cli
