#pragma once
// A connection's peer as velko serve counts it: the address as text and the port. An
// IPv4 peer on a dual-stack socket (::ffff:a.b.c.d) counts under its IPv4 address, so
// that it shares the per-address limit with its plain IPv4 connections.

#include <sys/socket.h>

#include <string>

namespace velko::cli {

struct PeerAddress {
    std::string ip;  // empty for a family other than IPv4 and IPv6
    int port = 0;
};

PeerAddress peerAddress(const sockaddr_storage& address);

}  // namespace velko::cli
