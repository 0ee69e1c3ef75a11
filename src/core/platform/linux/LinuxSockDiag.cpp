#include "platform/linux/LinuxSockDiag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace velko::platform::linux {
namespace {

// Kernel TCP states (include/net/tcp_states.h), by number.
constexpr const char* stateNames[] = {
    "",      "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV"};

std::string addressText(int family, const uint32_t (&words)[4]) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, words, text, sizeof text)) return "";
    return text;
}

// The byte counters of a tcp_info attribute; a kernel too old to have them gives 0s.
void readCounters(const unsigned char* data, size_t length, TcpSocketTraffic& s) {
    constexpr size_t acked = offsetof(struct tcp_info, tcpi_bytes_acked);
    constexpr size_t received = offsetof(struct tcp_info, tcpi_bytes_received);
    if (length >= acked + sizeof(uint64_t)) std::memcpy(&s.sent, data + acked, sizeof(uint64_t));
    if (length >= received + sizeof(uint64_t))
        std::memcpy(&s.received, data + received, sizeof(uint64_t));
}

// One SOCK_DIAG_BY_FAMILY message: the fixed record, then attributes.
bool parseSocket(const unsigned char* payload, size_t length, bool endpoints,
                 std::vector<TcpSocketTraffic>& out) {
    if (length < sizeof(inet_diag_msg)) return false;
    inet_diag_msg msg;
    std::memcpy(&msg, payload, sizeof msg);
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6)
        return true;  // not ours to read
    TcpSocketTraffic s;
    s.inode = msg.idiag_inode;
    s.ipv4 = msg.idiag_family == AF_INET;
    s.state = msg.idiag_state < std::size(stateNames) ? stateNames[msg.idiag_state] : "UNKNOWN";
    if (endpoints) {
        s.localAddress = addressText(msg.idiag_family, msg.id.idiag_src);
        s.remoteAddress = addressText(msg.idiag_family, msg.id.idiag_dst);
        s.localPort = ntohs(msg.id.idiag_sport);
        s.remotePort = ntohs(msg.id.idiag_dport);
    }

    size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
    while (at + sizeof(rtattr) <= length) {
        rtattr attr;
        std::memcpy(&attr, payload + at, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > length - at) return false;
        if (attr.rta_type == INET_DIAG_INFO)
            readCounters(payload + at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0), s);
        at += RTA_ALIGN(attr.rta_len);
    }
    out.push_back(std::move(s));
    return true;
}

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

enum class DumpResult { complete, absent, cutOff };

// A dump of the sockets in `states` (a bit per kernel state), with their tcp_info when
// `counters`.
struct DumpRequest {
    uint32_t states = ~0u;
    bool counters = true;
    bool endpoints = true;
};

// Sends one dump request. `family` AF_UNSPEC asks with the older request that covers both
// address families in one walk of the connection table (IPv4 and IPv6 TCP sockets share
// it): a dump per family walks the whole table twice.
bool requestDump(int fd, uint8_t family, uint32_t seq, const DumpRequest& what) {
    const uint8_t ext = what.counters ? 1u << (INET_DIAG_INFO - 1) : 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto send = [&](const auto& message) {
        return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(sizeof message);
    };
    if (family == AF_UNSPEC) {
        struct {
            nlmsghdr header;
            inet_diag_req request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = TCPDIAG_GETSOCK;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = seq;
        message.request.idiag_ext = ext;
        message.request.idiag_states = what.states;
        return send(message);
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = what.states;
    message.request.idiag_ext = ext;
    return send(message);
}

DumpResult dumpFamily(int fd, uint8_t family, uint32_t seq, const DumpRequest& what,
                      std::vector<unsigned char>& buffer, std::vector<TcpSocketTraffic>& out) {
    if (!requestDump(fd, family, seq, what)) return DumpResult::cutOff;

    const size_t before = out.size();
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &header, 0);
        if (n < 0 && errno == EINTR) continue;
        // A timeout, an error, or a datagram larger than the buffer: the dump is not whole.
        if (n <= 0 || (header.msg_flags & MSG_TRUNC)) return DumpResult::cutOff;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        std::string_view datagram(reinterpret_cast<const char*>(buffer.data()),
                                  static_cast<size_t>(n));
        DiagChunk chunk = parseDiagDatagram(datagram, what.endpoints, out);
        if (chunk.status == DiagChunk::Status::done) return DumpResult::complete;
        if (chunk.status == DiagChunk::Status::failed) {
            // A kernel built without IPv6 (or without TCP diagnostics for it) has no
            // table for the family: that is an empty table, not a cut-off one.
            bool missing = chunk.error == ENOENT || chunk.error == EAFNOSUPPORT;
            if (missing && out.size() == before) return DumpResult::absent;
            return DumpResult::cutOff;
        }
    }
}

}  // namespace

DiagChunk parseDiagDatagram(std::string_view datagram, bool endpoints,
                            std::vector<TcpSocketTraffic>& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
    size_t at = 0;
    while (at < datagram.size()) {
        size_t left = datagram.size() - at;
        if (left < sizeof(nlmsghdr)) return {DiagChunk::Status::failed, 0};
        nlmsghdr header;
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left)
            return {DiagChunk::Status::failed, 0};
        const unsigned char* payload = bytes + at + NLMSG_HDRLEN;
        const size_t payloadLength =
            header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
        if (header.nlmsg_flags & NLM_F_DUMP_INTR)
            return {DiagChunk::Status::failed, 0};  // the table changed under it
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                return {DiagChunk::Status::done, 0};
            case NLMSG_ERROR: {
                int error = 0;
                if (payloadLength >= sizeof(nlmsgerr)) {
                    nlmsgerr e;
                    std::memcpy(&e, payload, sizeof e);
                    error = -e.error;
                }
                return {DiagChunk::Status::failed, error};
            }
            case SOCK_DIAG_BY_FAMILY:
            case TCPDIAG_GETSOCK:  // the answer to the request for both families
                if (!parseSocket(payload, payloadLength, endpoints, out))
                    return {DiagChunk::Status::failed, 0};
                break;
            default:
                break;  // no other kind belongs in a dump; skipped by its length
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return {DiagChunk::Status::more, 0};
}

namespace {

// A socket-diagnostics socket whose reads give up on a stuck dump.
int openDiagSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return fd;
    // A dump never waits this long between datagrams.
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

std::optional<TcpSocketTable> dumpSockets(const DumpRequest& what) {
    Fd fd{openDiagSocket()};
    if (fd.fd < 0) return std::nullopt;
    // The kernel fills a dump datagram up to 32 KiB (more with a larger page); 64 KiB
    // bounds what one read takes, and a bigger datagram shows as cut off.
    std::vector<unsigned char> buffer(64 * 1024);
    TcpSocketTable table;
    // Both families in one walk; a kernel that refuses that request (or a dump of it that
    // broke off) is asked once per family.
    static std::atomic<bool> combinedRefused{false};
    if (!combinedRefused.load(std::memory_order_relaxed)) {
        switch (dumpFamily(fd.fd, AF_UNSPEC, 1, what, buffer, table.sockets)) {
            case DumpResult::complete:
                return table;
            case DumpResult::absent:
                combinedRefused.store(true, std::memory_order_relaxed);
                break;
            case DumpResult::cutOff:
                // A refusal before the first socket is the kernel not knowing the request.
                if (table.sockets.empty()) combinedRefused.store(true, std::memory_order_relaxed);
                break;
        }
        table.sockets.clear();
        // What is left of a broken-off dump is not read by the next request.
        ::close(fd.fd);
        fd.fd = openDiagSocket();
        if (fd.fd < 0) return std::nullopt;
    }
    uint32_t seq = 2;
    for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        if (dumpFamily(fd.fd, family, seq++, what, buffer, table.sockets) == DumpResult::cutOff) {
            table.complete = false;
            break;
        }
    }
    return table;
}

}  // namespace

std::optional<TcpSocketTable> dumpTcpSockets(bool endpoints) {
    // Without endpoints (the per-tick traffic pass) only the states that carry bytes and
    // belong to a descriptor: the kernel then skips filling listeners, time-wait and
    // half-open entries, and walks no listening table.
    constexpr uint32_t carrying =
        1u << 1 | 1u << 2 | 1u << 4 | 1u << 5 | 1u << 7 | 1u << 8 | 1u << 9 | 1u << 11;
    return dumpSockets({endpoints ? ~0u : carrying, true, endpoints});
}

std::optional<std::unordered_map<uint64_t, SocketInfo>> tcpSocketsByDiag(bool listeningOnly) {
    constexpr uint32_t listen = 10;  // TCP_LISTEN
    auto table = dumpSockets({listeningOnly ? 1u << listen : ~0u, false, true});
    if (!table || !table->complete) return std::nullopt;
    std::unordered_map<uint64_t, SocketInfo> out;
    for (auto& s : table->sockets) {
        if (s.inode == 0) continue;
        SocketInfo info;
        info.tcp = true;
        info.ipv4 = s.ipv4;
        info.localPort = s.localPort;
        info.state = s.state == "ESTABLISHED" ? TcpState::established
                     : s.state == "LISTEN"    ? TcpState::listening
                                              : TcpState::other;
        info.localAddress = std::move(s.localAddress);
        info.inode = s.inode;
        out.emplace(info.inode, std::move(info));
    }
    return out;
}

}  // namespace velko::platform::linux
