// The helper's access check on real files and real processes: executables are
// compared by identity, and a peer is pinned so that its pid cannot be taken over.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Access.hpp"
#include "velko/IPC.hpp"

namespace velko::helper {
namespace {

namespace fs = std::filesystem;

class HelperAccess : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-access-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        listed = dir + "/velko";
        std::ofstream(listed) << "the listed program";
    }
    void TearDown() override { fs::remove_all(dir); }

    PeerFacts facts(const std::string& executable, uint32_t uid = 1000, uint32_t gid = 1000,
                    std::vector<uint32_t> groups = {}) const {
        return PeerFacts{IPC::fileId(executable), uid, gid, std::move(groups)};
    }

    std::string dir, listed;
};

TEST_F(HelperAccess, ExecutablesAreComparedAsFilesNotAsPathTexts) {
    const std::string copy = dir + "/copy", link = dir + "/link", hard = dir + "/hard";
    fs::copy_file(listed, copy);  // same bytes, another file
    fs::create_symlink(listed, link);
    fs::create_hard_link(listed, hard);
    const Access access({listed, dir + "/not-there"}, {});
    struct Case {
        std::string executable;
        Clearance expected;
    };
    for (const Case& c : {Case{listed, Clearance::listed}, Case{hard, Clearance::listed},
                          Case{link, Clearance::listed}, Case{copy, Clearance::none},
                          Case{dir + "/not-there", Clearance::none}}) {
        EXPECT_EQ(access.decide(facts(c.executable)), c.expected) << c.executable;
    }
    // A listed path given through another spelling still names the same file.
    const Access spelled({dir + "/./velko"}, {});
    EXPECT_EQ(spelled.decide(facts(listed)), Clearance::listed);
    EXPECT_EQ(Access({}, {}).decide(facts(listed)), Clearance::none);
}

TEST_F(HelperAccess, ChangingTheMachineNeedsRootOrTheGroup) {
    const Access access({listed}, {27});
    struct Case {
        uint32_t uid, gid;
        std::vector<uint32_t> groups;
        Clearance expected;
    };
    for (const Case& c :
         {Case{0, 0, {}, Clearance::machine}, Case{1000, 27, {}, Clearance::machine},
          Case{1000, 1000, {4, 27}, Clearance::machine},
          Case{1000, 1000, {4, 24}, Clearance::listed},
          Case{65534, 65534, {}, Clearance::listed}}) {
        EXPECT_EQ(access.decide(facts(listed, c.uid, c.gid, c.groups)), c.expected) << c.uid;
    }
    // Root with an unlisted program is still refused.
    EXPECT_EQ(access.decide(facts(dir + "/copy", 0, 0)), Clearance::none);
}

TEST_F(HelperAccess, ALivePeerIsJudgedByItsRunningExecutable) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const IPC::Peer peer = IPC::Peer::of(pair[1]);
    EXPECT_EQ(peer.pid(), ::getpid());
    EXPECT_EQ(peer.uid(), ::getuid());
    EXPECT_TRUE(peer.sameProcess());
    EXPECT_EQ(peer.executable(), IPC::fileId("/proc/self/exe"));
    const Access self({fs::canonical("/proc/self/exe").string()}, {});
    EXPECT_EQ(self.check(peer), ::getuid() == 0 ? Clearance::machine : Clearance::listed);
    EXPECT_EQ(Access({listed}, {}).check(peer), Clearance::none);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A peer that connects and exits leaves its pid free for the next process; the pin
// must refuse whatever process holds that pid afterwards, listed or not.
TEST_F(HelperAccess, PinnedPeerThatExitedIsRefusedEvenWhenItsPidIsReused) {
    const Access self({fs::canonical("/proc/self/exe").string()}, {});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The connecting child: the other end of a socket it made, handed to us.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connect as this child: a fresh pair whose one end goes back to the parent.
        int own[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, own) != 0) ::_exit(1);
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &own[1], sizeof(int));
        ::_exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
    }
    // Receive the child's end: its peer credentials name the child.
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ASSERT_EQ(::recvmsg(channel[0], &message, 0), 1);
    int received = -1;
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
    const IPC::Peer pinned = IPC::Peer::of(received);
    ASSERT_EQ(pinned.pid(), child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // gone and reaped: its pid is free
    EXPECT_FALSE(pinned.sameProcess());
    EXPECT_EQ(self.check(pinned), Clearance::none);

    // The same without a pidfd: the start time stands in, and a process that now has
    // the pid (this one, for the simulation) has another start time.
    const auto ownStart = IPC::processStartTime(::getpid());
    ASSERT_TRUE(ownStart);
    const auto reused = IPC::Peer::byStartTime(::getpid(), ::getuid(), ::getgid(), *ownStart + 1);
    EXPECT_FALSE(reused.sameProcess());
    EXPECT_EQ(self.check(reused), Clearance::none);
    const auto same = IPC::Peer::byStartTime(::getpid(), ::getuid(), ::getgid(), *ownStart);
    EXPECT_TRUE(same.sameProcess());
    EXPECT_NE(self.check(same), Clearance::none);
    for (int fd : {pair[0], pair[1], channel[0], channel[1], received}) ::close(fd);
}

}  // namespace
}  // namespace velko::helper
