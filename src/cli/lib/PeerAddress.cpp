/*
 * Turns a socket address into the text and port that identify a peer, reducing an IPv4-mapped IPv6
 * address to its plain IPv4 form.
 */
#include "PeerAddress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace velko::cli {

PeerAddress peerAddress(const sockaddr_storage& ss) {
    PeerAddress out;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        out.port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        out.port = ntohs(a->sin6_port);
        const std::string s = buf;
        // The dot matters: a genuine IPv6 address can also print with "::ffff:" in front, followed
        // by hexadecimal groups. The prefix is 7 characters long.
        if (s.starts_with("::ffff:") && s.find('.') != std::string::npos) {
            out.ip = s.substr(7);
            return out;
        }
    }
    out.ip = buf;
    return out;
}

}  // namespace velko::cli
