/*
 * Checks the parser of socket dumps on datagrams built byte by byte, then the whole dump against
 * the running kernel. Datagram chains socket records and an end or error message into one buffer,
 * and parseDiagDatagram appends the sockets it reads to a vector and reports done, more or failed.
 * Tests of bad input spoil a good buffer at a known offset and check how many sockets were kept.
 * The last test opens loopback connections and finds them in dumpTcpSockets by inode, so the
 * descriptors must stay open until the dump is taken.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/linux/LinuxSockDiag.hpp"

namespace velko::platform::linux {
namespace {

using Status = DiagChunk::Status;

// Builds datagrams of a dump the way the kernel lays them out.
struct Datagram {
    std::string bytes;

    void append(const void* data, size_t n) { bytes.append(static_cast<const char*>(data), n); }
    // Netlink parts start on 4-byte boundaries, and the gap is filled with zeros.
    void pad() { bytes.resize(NLMSG_ALIGN(bytes.size()), '\0'); }

    // One socket: the record, then a tcp_info attribute of `infoLength` bytes.
    Datagram& socket(uint8_t family, uint32_t inode, const char* local, uint16_t localPort,
                     const char* remote, uint16_t remotePort, uint8_t state, uint64_t received,
                     uint64_t sent, size_t infoLength = sizeof(tcp_info)) {
        inet_diag_msg msg{};
        msg.idiag_family = family;
        msg.idiag_state = state;
        msg.idiag_inode = inode;
        // The record holds ports in network byte order, while the parser's results are compared in
        // host order.
        msg.id.idiag_sport = htons(localPort);
        msg.id.idiag_dport = htons(remotePort);
        // An IPv4 address fills the first 4 bytes of the 16-byte field; the rest stays zero from
        // the initializer.
        inet_pton(family, local, msg.id.idiag_src);
        inet_pton(family, remote, msg.id.idiag_dst);
        tcp_info info{};
        info.tcpi_bytes_received = received;
        info.tcpi_bytes_acked = sent;
        // The buffer includes the padding after the attribute, but the length in its header does
        // not. For 10 bytes of data the header says 14 and the buffer takes 16.
        std::string attr(RTA_SPACE(infoLength), '\0');
        rtattr head{static_cast<unsigned short>(RTA_LENGTH(infoLength)), INET_DIAG_INFO};
        std::memcpy(attr.data(), &head, sizeof head);
        // A short infoLength cuts the structure off as an older kernel would. The minimum also
        // stops the copy from reading past info when a longer attribute is asked for.
        std::memcpy(attr.data() + RTA_LENGTH(0), &info, std::min(infoLength, sizeof info));
        nlmsghdr h{};
        // The length covers header, record and attribute together, because the parser steps to the
        // next message by it.
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(sizeof msg) + attr.size()));
        h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        h.nlmsg_flags = NLM_F_MULTI;
        append(&h, sizeof h);
        append(&msg, sizeof msg);
        pad();
        append(attr.data(), attr.size());
        return *this;
    }
    // Ends the dump. Without this message the parser reports more instead of done.
    Datagram& done() {
        nlmsghdr h{};
        h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
        h.nlmsg_type = NLMSG_DONE;
        h.nlmsg_flags = NLM_F_MULTI;
        int zero = 0;
        append(&h, sizeof h);
        append(&zero, sizeof zero);
        return *this;
    }
    Datagram& error(int code) {
        nlmsghdr h{};
        h.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
        h.nlmsg_type = NLMSG_ERROR;
        nlmsgerr e{};
        // The kernel sends error codes negated; the parser hands them back positive.
        e.error = -code;
        append(&h, sizeof h);
        append(&e, sizeof e);
        return *this;
    }
    // The header's length field of the message starting at `offset`.
    void setLength(size_t offset, uint32_t length) {
        // The length is the first field of the header, so the offset of the message is also that
        // of the field. The bytes themselves stay, which makes the header disagree with them.
        std::memcpy(bytes.data() + offset, &length, sizeof length);
    }
};

TEST(LinuxSockDiag, ReadsEachSocketsIdentityEndpointsStateAndBytes) {
    Datagram d;
    // The numeric states 1 and 10 come back as ESTABLISHED and LISTEN. Chaining puts both records
    // and the end message into one datagram.
    d.socket(AF_INET, 4242, "127.0.0.1", 5432, "127.0.0.1", 40001, 1, 1'000'000, 2'000)
        .socket(AF_INET6, 4243, "::1", 8080, "::", 0, 10, 0, 0)
        .done();
    std::vector<TcpSocketTraffic> out;
    EXPECT_EQ(parseDiagDatagram(d.bytes, true, out).status, Status::done);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].inode, 4242u);
    EXPECT_TRUE(out[0].ipv4);
    EXPECT_EQ(out[0].state, "ESTABLISHED");
    EXPECT_EQ(out[0].localAddress, "127.0.0.1");
    EXPECT_EQ(out[0].localPort, 5432);
    EXPECT_EQ(out[0].remoteAddress, "127.0.0.1");
    EXPECT_EQ(out[0].remotePort, 40001);
    EXPECT_EQ(out[0].received, 1'000'000u);
    EXPECT_EQ(out[0].sent, 2'000u);
    EXPECT_FALSE(out[1].ipv4);
    EXPECT_EQ(out[1].state, "LISTEN");
    EXPECT_EQ(out[1].localAddress, "::1");
    EXPECT_EQ(out[1].remoteAddress, "::");

    // Without endpoints asked for, only identity, state and counters are filled.
    std::vector<TcpSocketTraffic> brief;
    // The same bytes are parsed again with the endpoint flag off, so the empty address and zero
    // port come from the flag and not from the input.
    parseDiagDatagram(d.bytes, false, brief);
    ASSERT_EQ(brief.size(), 2u);
    EXPECT_EQ(brief[0].received, 1'000'000u);
    EXPECT_EQ(brief[0].localAddress, "");
    EXPECT_EQ(brief[0].localPort, 0);
}

TEST(LinuxSockDiag, TheAnswerToTheRequestForBothFamiliesIsReadAlike) {
    Datagram d;
    d.socket(AF_INET6, 99, "::1", 443, "::1", 50000, 1, 10, 20).done();
    const uint16_t legacy = TCPDIAG_GETSOCK;
    // Only the first message gets the other type; the end message keeps its own, so the dump still
    // finishes as done.
    std::memcpy(d.bytes.data() + offsetof(nlmsghdr, nlmsg_type), &legacy, sizeof legacy);
    std::vector<TcpSocketTraffic> out;
    EXPECT_EQ(parseDiagDatagram(d.bytes, false, out).status, Status::done);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].inode, 99u);
    EXPECT_FALSE(out[0].ipv4);
    EXPECT_EQ(out[0].received, 10u);
}

TEST(LinuxSockDiag, AnOlderKernelsShortTcpInfoGivesZeroCounters) {
    Datagram d;
    // The attribute stops just before the acknowledged bytes, and the received bytes lie after
    // them in the structure, so both counters are cut off. They must read as 0, not as whatever
    // follows.
    d.socket(AF_INET, 1, "10.0.0.1", 1, "10.0.0.2", 2, 1, 500, 600,
             offsetof(tcp_info, tcpi_bytes_acked));
    std::vector<TcpSocketTraffic> out;
    // No end message was added, so the parser expects another datagram.
    EXPECT_EQ(parseDiagDatagram(d.bytes, false, out).status, Status::more);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sent, 0u);
    EXPECT_EQ(out[0].received, 0u);
}

TEST(LinuxSockDiag, BadOrCutOffDatagramsFailTheDumpAndKeepWhatCameBefore) {
    struct Case {
        const char* what;
        std::function<void(Datagram&)> spoil;  // applied to a datagram of two sockets
        size_t kept;                           // sockets parsed before the fault
    };
    // The size of one socket message is also the offset of the second message's header, since
    // messages follow each other without a gap.
    const size_t second = [] {
        Datagram one;
        one.socket(AF_INET, 1, "127.0.0.1", 1, "127.0.0.1", 2, 1, 10, 20);
        return one.bytes.size();
    }();
    const std::vector<Case> cases{
        {"cut off inside the second message",
         [](Datagram& d) { d.bytes.resize(d.bytes.size() - 40); }, 1},
        {"cut off inside a header", [&](Datagram& d) { d.bytes.resize(second + 7); }, 1},
        {"a length beyond the datagram", [](Datagram& d) { d.setLength(0, 1u << 20); }, 0},
        {"a length shorter than a header", [](Datagram& d) { d.setLength(0, 8); }, 0},
        {"a record shorter than the socket record",
         [](Datagram& d) { d.setLength(0, NLMSG_LENGTH(sizeof(inet_diag_msg) - 4)); }, 0},
        {"an attribute longer than its message",
         [](Datagram& d) {
             // The attribute's length is its first field and sits right behind the message header
             // and the aligned record. 60000 still fits its 16 bits but reaches far beyond the
             // message.
             uint16_t huge = 60000;
             std::memcpy(d.bytes.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)), &huge,
                         sizeof huge);
         },
         0},
        {"an error from the kernel", [](Datagram& d) { d.error(ENOMEM); }, 2},
        {"a dump the kernel marks as interrupted",
         [&](Datagram& d) {
             // Only the second message carries the mark, so the first socket is kept although the
             // dump as a whole fails.
             uint16_t flags = NLM_F_MULTI | NLM_F_DUMP_INTR;
             std::memcpy(d.bytes.data() + second + offsetof(nlmsghdr, nlmsg_flags), &flags,
                         sizeof flags);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Datagram d;
        // Each case starts from a fresh, valid pair, so one spoiled datagram can't affect the
        // next.
        d.socket(AF_INET, 1, "127.0.0.1", 1, "127.0.0.1", 2, 1, 10, 20)
            .socket(AF_INET, 2, "127.0.0.1", 3, "127.0.0.1", 4, 1, 30, 40);
        c.spoil(d);
        std::vector<TcpSocketTraffic> out;
        EXPECT_EQ(parseDiagDatagram(d.bytes, true, out).status, Status::failed);
        EXPECT_EQ(out.size(), c.kept);
    }
    Datagram refused;
    refused.error(ENOENT);
    std::vector<TcpSocketTraffic> out;
    // The caller gets the kernel's code, which lets it tell a refusal from a malformed datagram.
    EXPECT_EQ(parseDiagDatagram(refused.bytes, false, out).error, ENOENT);
}

// A real dump: a loopback connection shows under the inode its descriptors have, with
// the bytes that went through it.
TEST(LinuxSockDiag, TheKernelsTableHoldsALoopbackConnectionWithItsBytes) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Port 0 let the kernel choose a port. This call writes it into addr, which connect and the
    // port check at the end both use.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can connect before it accepts, because the listen backlog completes the
    // connection.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    std::string payload(100'000, 'x');
    size_t moved = 0;
    std::string sink(payload.size(), '\0');
    // Each chunk is read out before the next is sent, since the same thread serves both ends and
    // unread data would fill the buffers.
    while (moved < payload.size()) {
        ssize_t w = ::send(client, payload.data() + moved, payload.size() - moved, 0);
        ASSERT_GT(w, 0);
        size_t got = 0;
        while (got < static_cast<size_t>(w)) {
            // A stream may deliver fewer bytes than asked for, so the loop counts up to what was
            // sent. The content is overwritten each time; only the amount matters.
            ssize_t r = ::recv(server, sink.data(), static_cast<size_t>(w) - got, 0);
            ASSERT_GT(r, 0);
            got += static_cast<size_t>(r);
        }
        moved += static_cast<size_t>(w);
    }
    struct stat clientStat {
    }, serverStat{}, v6Stat{};
    ASSERT_EQ(::fstat(client, &clientStat), 0);
    ASSERT_EQ(::fstat(server, &serverStat), 0);
    // An IPv6 connection beside it, where the machine has IPv6: one dump reads both.
    int v6listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int v6client = -1;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    socklen_t v6len = sizeof v6;
    // Any failure here leaves the inode at 0, which skips the IPv6 checks instead of failing the
    // test on a machine without IPv6.
    if (v6listener >= 0 && ::bind(v6listener, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 &&
        ::listen(v6listener, 1) == 0 &&
        ::getsockname(v6listener, reinterpret_cast<sockaddr*>(&v6), &v6len) == 0) {
        v6client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(v6client, reinterpret_cast<sockaddr*>(&v6), sizeof v6) != 0 ||
            ::fstat(v6client, &v6Stat) != 0)
            v6Stat.st_ino = 0;
    }

    auto table = dumpTcpSockets(true);
    ASSERT_TRUE(table.has_value());
    EXPECT_TRUE(table->complete);
    // These point into the table's vector, so the table must outlive them unchanged.
    const TcpSocketTraffic* sender = nullptr;
    const TcpSocketTraffic* receiver = nullptr;
    const TcpSocketTraffic* v6sender = nullptr;
    for (const auto& s : table->sockets) {
        if (s.inode == clientStat.st_ino) sender = &s;
        if (s.inode == serverStat.st_ino) receiver = &s;
        // Inode 0 stands for no connection here, and the kernel also reports 0 for sockets no
        // descriptor holds, so it must never count as a match.
        if (v6Stat.st_ino != 0 && s.inode == v6Stat.st_ino) v6sender = &s;
    }
    if (v6Stat.st_ino != 0) {
        ASSERT_NE(v6sender, nullptr);
        EXPECT_FALSE(v6sender->ipv4);
        EXPECT_EQ(v6sender->remoteAddress, "::1");
    }
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    // Acknowledged bytes count the connecting side's SYN as one.
    EXPECT_EQ(sender->sent, payload.size() + 1);
    // The receiving side has no extra byte for the SYN: exactly 100000 here against 100001 on the
    // sender.
    EXPECT_EQ(receiver->received, payload.size());
    EXPECT_EQ(receiver->localPort, ntohs(addr.sin_port));
    EXPECT_EQ(sender->remoteAddress, "127.0.0.1");
    EXPECT_EQ(sender->state, "ESTABLISHED");
    ::close(client);
    ::close(server);
    ::close(listener);
    if (v6client >= 0) ::close(v6client);
    if (v6listener >= 0) ::close(v6listener);
}

}  // namespace
}  // namespace velko::platform::linux
