/*
 * Checks how FDReader turns process descriptors into listening ports, connection counts and open
 * files. The fixture tests script a fake descriptor source, put it into the platform System and
 * then scan made-up pids, so the scripting must come before the scan. Two tests feed text straight
 * to the Linux parsing helpers, with no System involved. The last opens real sockets and a file in
 * the test process and scans its own pid.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fakes/FakeDescriptors.hpp"
#include "platform/System.hpp"
#include "platform/linux/LinuxDescriptors.hpp"
#include "velko/FilesPorts.hpp"
#include "velko/HelperClient.hpp"

namespace velko {
namespace {

using fakes::FakeDescriptors;

class FDReaderFake : public ::testing::Test {
protected:
    // Declared before guard because the guard's lambda reads it; members are built in this order
    // and destroyed in reverse.
    std::shared_ptr<FakeDescriptors> fake = std::make_shared<FakeDescriptors>();
    platform::ScopedSystem guard{[this](platform::System& s) { s.descriptors = fake; }};
};

TEST_F(FDReaderFake, DualStackListenersCollapseToOneEntryPerLocality) {
    fake->listen(10, 3, 3000, "0.0.0.0", true);
    fake->listen(10, 4, 3000, "::", false);
    fake->listen(10, 5, 5432, "127.0.0.1", true);
    fake->listen(10, 6, 5432, "::1", false);
    // The two flags ask for files and for sockets, in that order.
    auto s = FDReader::scan({{10, "node"}}, false, true);
    ASSERT_EQ(s.listening.size(), 2u);
    EXPECT_EQ(s.listening[0], (ListeningPort{3000, "*", 10, "node", false}));
    EXPECT_EQ(s.listening[0].id(), "10-3000-*");
    EXPECT_EQ(s.listening[1], (ListeningPort{5432, "127.0.0.1", 10, "node", true}));
}

TEST_F(FDReaderFake, PortsSortStablyAndConnectionsCount) {
    fake->listen(1, 3, 8080, "0.0.0.0", true);
    fake->listen(1, 4, 3000, "0.0.0.0", true);
    fake->listen(2, 3, 5173, "::", false);
    fake->listen(2, 4, 3000, "::1", false);
    // Descriptors 10, 11 and 12 make three connections for pid 2. Pid 1 has none and gets no key
    // in the map, rather than a zero.
    for (int fd = 10; fd < 13; ++fd) fake->connected(2, fd);
    auto s = FDReader::scan({{1, "a"}, {2, "b"}}, false, true);
    std::vector<std::pair<int, int32_t>> order;
    for (const auto& p : s.listening) order.emplace_back(p.port, p.pid);
    // The port decides first, then the pid: both processes hold 3000, and pid 1 precedes pid 2.
    EXPECT_EQ(order,
              (std::vector<std::pair<int, int32_t>>{{3000, 1}, {3000, 2}, {5173, 2}, {8080, 1}}));
    EXPECT_EQ(s.connections, (std::map<int32_t, int>{{2, 3}}));
}

TEST_F(FDReaderFake, EveryListenerIsListedAndAnUnreadableHolderIsMarked) {
    // Nobody answers on this socket: no helper.
    HelperClient::setReaderSocket(
        (std::filesystem::temp_directory_path() / "velko-no-helper.sock").string());
    using platform::SocketInfo;
    using platform::TcpState;
    // Our process holds port 3000 (socket 5); the system also shows 631 and 22, whose
    // holders (other users' processes) we cannot read.
    fake->processes[10].push_back({3, platform::DescriptorKind::socket,
                                   SocketInfo{true, TcpState::listening, 3000, true, "0.0.0.0", 5},
                                   std::nullopt});
    // Port 3000 appears here and in process 10 but must be listed once, and the two rows for port
    // 22 merge as wildcards, so four rows become three entries.
    fake->table = {SocketInfo{true, TcpState::listening, 3000, true, "0.0.0.0", 5},
                   SocketInfo{true, TcpState::listening, 631, true, "127.0.0.1", 7},
                   SocketInfo{true, TcpState::listening, 22, true, "0.0.0.0", 8},
                   SocketInfo{true, TcpState::listening, 22, false, "::", 9}};
    auto every = FDReader::scanEveryListener({{10, "node"}}).listening;
    ASSERT_EQ(every.size(), 3u);
    // An unread holder is shown as pid 0 with an empty name, and the last field, ownerKnown, is
    // false.
    EXPECT_EQ(every[0], (ListeningPort{22, "*", 0, "", false, false}));
    EXPECT_EQ(every[1], (ListeningPort{631, "127.0.0.1", 0, "", true, false}));
    EXPECT_EQ(every[2], (ListeningPort{3000, "*", 10, "node", false, true}));
    // The per-process scan stays with the processes asked about.
    EXPECT_EQ(FDReader::scan({{10, "node"}}, false, true).listening.size(), 1u);
    EXPECT_EQ(nlohmann::json(every[0])["ownerKnown"], false);
    // The socket path outlasts this test, so the usual one is put back for those that follow.
    HelperClient::setReaderSocket(IPC::helperSocket);
}

TEST_F(FDReaderFake, DeviceAndEmptyPathsAreNotFiles) {
    fake->file(7, 0, "/dev/null");
    fake->file(7, 1, "/dev/ttys001");
    fake->file(7, 2, "");
    fake->file(7, 3, "/private/tmp/x");
    fake->file(8, 0, "/tmp/y");
    // Pid 8 is asked for before 7 and its file comes first, so the result follows the request and
    // not the pid. Pid 99 has no descriptors and adds nothing.
    auto s = FDReader::scan({{8, "b"}, {7, "a"}, {99, "gone"}}, true, false);
    EXPECT_EQ(s.files, (std::vector<OpenFile>{{8, "b", "/tmp/y"}, {7, "a", "/private/tmp/x"}}));
}

TEST_F(FDReaderFake, OnlyTheKindsAskedForAreQueried) {
    fake->listen(1, 3, 80, "0.0.0.0", true);
    fake->connected(1, 4);
    fake->file(1, 5, "/tmp/a");
    auto filesOnly = FDReader::scan({{1, "a"}}, true, false);
    EXPECT_EQ(fake->socketQueries, 0);
    EXPECT_TRUE(filesOnly.listening.empty());
    EXPECT_TRUE(filesOnly.connections.empty());
    EXPECT_EQ(filesOnly.files.size(), 1u);
    auto socketsOnly = FDReader::scan({{1, "a"}}, false, true);
    EXPECT_EQ(fake->pathQueries, 1);  // only the files-only scan asked for paths
    EXPECT_TRUE(socketsOnly.files.empty());
    EXPECT_EQ(socketsOnly.listening.size(), 1u);
}

TEST(LinuxDescriptors, ParsesTcpTables) {
    const char* tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 111 1 0 100 0 0 10 0\n"
        "   1: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 112 1 0 100 0 0 10 0\n"
        "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 113 1 0 20 4 30 10 -1\n"
        "   3: 0100007F:C351 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0        "
        "0 0 3 0\n";
    auto rows = platform::linux::parseTcpTable(tcp, true);
    ASSERT_EQ(rows.size(), 3u);  // the TIME_WAIT row has no inode
    EXPECT_EQ(rows[111].localAddress, "127.0.0.1");
    EXPECT_EQ(rows[111].localPort, 8080);
    EXPECT_EQ(rows[111].state, platform::TcpState::listening);
    EXPECT_EQ(rows[112].localAddress, "0.0.0.0");
    EXPECT_EQ(rows[112].localPort, 3000);
    EXPECT_EQ(rows[113].state, platform::TcpState::established);
    EXPECT_EQ(rows[113].inode, 113u);

    // In IPv6 addresses each group of four bytes is reversed by itself, so the final 01000000
    // gives ::1. Port 1538 is 5432 in decimal. These rows stop soon after the inode, so the parser
    // can't count on the later columns.
    const char* tcp6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:1538 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 201 1\n"
        "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 202 1\n";
    auto rows6 = platform::linux::parseTcpTable(tcp6, false);
    ASSERT_EQ(rows6.size(), 2u);
    EXPECT_EQ(rows6[201].localAddress, "::1");
    EXPECT_EQ(rows6[201].localPort, 5432);
    EXPECT_EQ(rows6[202].localAddress, "::");
    EXPECT_FALSE(rows6[202].ipv4);
}

TEST(LinuxDescriptors, ClassifiesLinkTargets) {
    using platform::DescriptorKind;
    EXPECT_EQ(platform::linux::descriptorKind("socket:[12345]"), DescriptorKind::socket);
    EXPECT_EQ(platform::linux::descriptorKind("/home/a/file.txt"), DescriptorKind::vnode);
    EXPECT_EQ(platform::linux::descriptorKind("pipe:[99]"), DescriptorKind::other);
    EXPECT_EQ(platform::linux::descriptorKind("anon_inode:[eventfd]"), DescriptorKind::other);
    EXPECT_EQ(platform::linux::socketInode("socket:[12345]"), 12345u);
    // Without digits there is no inode, so the result is empty rather than 0.
    EXPECT_EQ(platform::linux::socketInode("socket:[]"), std::nullopt);
}

// RAII for the test's own descriptors.
struct Fd {
    int fd = -1;
    // Takes ownership, so a descriptor belongs in one Fd alone. A -1 from a failed call is
    // accepted and left unclosed.
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns a listening descriptor that the caller must close, or -1 if bind or listen fails. Port 0
// lets the kernel pick a free port, which boundPort then reads.
int listenOn(int family, const char* address, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(FDReaderLive, SeesThisProcessListenersConnectionsAndFiles) {
    Fd v4(listenOn(AF_INET, "127.0.0.1", 0));
    ASSERT_GE(v4.fd, 0);
    uint16_t port = boundPort(v4.fd);
    // Same port, other family. One listener is loopback and one wildcard, so unlike the fake pairs
    // they must stay two entries.
    Fd v6(listenOn(AF_INET6, "::", port));
    ASSERT_GE(v6.fd, 0) << "IPv6 wildcard on port " << port;
    Fd c1(::socket(AF_INET, SOCK_STREAM, 0)), c2(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Connecting succeeds with no accept call, because the kernel completes the handshake and
    // queues the connection in the backlog.
    ASSERT_EQ(::connect(c1.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::connect(c2.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto path = std::filesystem::temp_directory_path() / ("fdreader-" + std::to_string(::getpid()));
    std::ofstream open(path);
    open << "x" << std::flush;

    int32_t self = ::getpid();
    auto s = FDReader::scan({{self, "tests"}}, true, true);
    std::vector<ListeningPort> mine;
    for (const auto& p : s.listening)
        if (p.port == port) mine.push_back(p);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0], (ListeningPort{port, "127.0.0.1", self, "tests", true}));
    EXPECT_EQ(mine[1], (ListeningPort{port, "*", self, "tests", false}));
    // The two client ends are ours; the accepted ends wait unaccepted in the backlog.
    EXPECT_EQ(s.connections[self], 2);
    bool seen = false;
    for (const auto& f : s.files) seen = seen || f.path == path.string();
    EXPECT_TRUE(seen) << path;
    open.close();
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velko
