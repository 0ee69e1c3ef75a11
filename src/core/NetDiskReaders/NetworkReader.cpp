/*
 * Reports network throughput, totals and the primary interface's name and IPv4 address. Byte
 * counts are summed over the non-loopback interfaces and passed to the rate state, which needs the
 * previous read of the same object.
 */
#include <sys/socket.h>

#include <tuple>

#include "platform/System.hpp"
#include "velko/NetDiskReaders.hpp"

namespace velko {

std::pair<uint64_t, uint64_t> NetworkReader::counters() {
    uint64_t in = 0, out = 0;
    for (const auto& i : platform::system().network->interfaceList()) {
        if (i.flags & platform::Network::loopbackFlag) continue;
        in += i.received;
        out += i.sent;
    }
    return {in, out};
}

NetworkStats NetworkReader::read() {
    auto [in, out] = counters();
    Instant now = platform::system().clock->now();
    NetworkStats s;
    std::tie(s.downBps, s.upBps) = rates_.update(in, out, now);
    if (auto primary = platform::system().network->primaryInterface();
        primary && !primary->empty()) {
        s.interface = *primary;
        s.interfaceName = displayName(*primary);
        // The age grows only while the interface stays the same, because a change short-circuits
        // the test and forces a lookup. With addressReads at 3, a steady interface is looked up on
        // reads 1, 4 and 7.
        if (*primary != addressInterface_ || ++addressAge_ >= addressReads) {
            addressInterface_ = *primary;
            address_ = address(*primary);
            addressAge_ = 0;
        }
        s.address = address_;
    }
    s.totalIn = in;
    s.totalOut = out;
    return s;
}

std::string NetworkReader::displayName(const std::string& bsdName) {
    if (auto it = nameCache_.find(bsdName); it != nameCache_.end()) return it->second;
    std::string result = bsdName;
    for (const auto& i : platform::system().network->interfaces()) {
        if (i.bsdName == bsdName)
            result = i.displayName.value_or(i.bsdName);  // the last match decides
    }
    // The fallback to the BSD name is cached as well, so an interface without a match is not
    // searched for again.
    nameCache_.emplace(bsdName, result);
    return result;
}

std::string NetworkReader::address(const std::string& bsdName) {
    for (const auto& a : platform::system().network->addresses()) {
        if (a.name == bsdName && a.family == AF_INET) return a.numeric;
    }
    return "";
}

}  // namespace velko
