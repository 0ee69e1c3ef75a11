// Per-process TCP traffic on this machine: two children move 10 MB over loopback and the
// reader credits each side with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "velko/ProcessReader.hpp"

namespace velko {
namespace {

constexpr size_t payloadSize = 10 * 1000 * 1000;

// One end of a pipe per direction: the parent says when to move on, the child answers.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    bool say() const { return ::write(fds[1], "x", 1) == 1; }
    bool hear() const {
        char c;
        return ::read(fds[0], &c, 1) == 1;
    }
};

// A forked child running `body`; killed and reaped when the guard goes.
class Forked {
public:
    template <typename Body>
    explicit Forked(Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    ~Forked() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

const ProcessSample* find(const std::vector<ProcessSample>& samples, int32_t pid) {
    for (const auto& s : samples)
        if (s.pid == pid) return &s;
    return nullptr;
}

TEST(ProcessTrafficLive, TenMegabytesOverLoopbackShowOutForTheSenderAndInForTheReceiver) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Pipe ready, go, done, close, closed;
    // Each child: ready once connected, then its part of the transfer, then it closes its
    // socket when told and stays alive until killed.
    Forked receiver([&] {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        ready.say();
        static char buf[1 << 16];
        size_t got = 0;
        while (got < payloadSize) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        done.say();
        close.hear();
        ::close(conn);
        closed.say();
        ::pause();
    });
    ::close(listener);
    Forked sender([&] {
        int conn = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(conn, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
        ready.say();
        go.hear();
        static char buf[1 << 16];
        size_t sent = 0;
        while (sent < payloadSize) {
            ssize_t n = ::send(conn, buf, std::min(sizeof buf, payloadSize - sent), 0);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
        close.hear();
        ::close(conn);
        closed.say();
        ::pause();
    });
    ASSERT_GT(receiver.pid(), 0);
    ASSERT_GT(sender.pid(), 0);
    ASSERT_TRUE(ready.hear());
    ASSERT_TRUE(ready.hear());

    // The machine's own sources with a clock the test moves, so rate × interval is bytes.
    auto clock = std::make_shared<fakes::FakeClock>(1'700'000'000.0);
    platform::ScopedSystem scoped{[&](platform::System& s) { s.clock = clock; }};
    ProcessReader reader;
    SocketTrafficReader totals;  // the cumulative figures the rates come from
    const std::vector<int32_t> pair{receiver.pid(), sender.pid()};
    reader.sample();
    totals.read(pair);

    ASSERT_TRUE(go.say());
    ASSERT_TRUE(done.hear());
    clock->advance(1);
    auto first = reader.sample();
    auto during = totals.read(pair);

    // Both sides close their sockets; the bytes stay with the processes.
    ASSERT_TRUE(close.say());
    ASSERT_TRUE(close.say());
    ASSERT_TRUE(closed.hear());
    ASSERT_TRUE(closed.hear());
    clock->advance(1);
    auto second = reader.sample();
    auto after = totals.read(pair);
    clock->advance(1);
    auto third = totals.read(pair);

    double out = 0, in = 0, senderIn = 0, receiverOut = 0;
    for (const auto* samples : {&first, &second}) {
        const ProcessSample* s = find(*samples, sender.pid());
        const ProcessSample* r = find(*samples, receiver.pid());
        ASSERT_NE(s, nullptr);
        ASSERT_NE(r, nullptr);
        out += s->netOutBps;  // over one second each
        senderIn += s->netInBps;
        in += r->netInBps;
        receiverOut += r->netOutBps;
    }
    EXPECT_NEAR(out, payloadSize, payloadSize * 0.05);
    EXPECT_NEAR(in, payloadSize, payloadSize * 0.05);
    EXPECT_LT(senderIn, 100.0) << "only the peer's FIN and acknowledgements come back";
    EXPECT_LT(receiverOut, 100.0);

    ASSERT_TRUE(during && after && third);
    for (int32_t pid : pair) {
        SCOPED_TRACE(pid);
        auto at = [pid](const std::optional<NetTraffic>& t) {
            auto it = t->bytes.find(pid);
            return it == t->bytes.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
        };
        EXPECT_GE(at(after).first, at(during).first);
        EXPECT_GE(at(after).second, at(during).second);
        EXPECT_EQ(at(third), at(after))
            << "closed sockets' bytes stay once they have left the table";
    }
    EXPECT_NEAR(static_cast<double>(third->bytes[sender.pid()].second), payloadSize,
                payloadSize * 0.05);
    EXPECT_NEAR(static_cast<double>(third->bytes[receiver.pid()].first), payloadSize,
                payloadSize * 0.05);
}

}  // namespace
}  // namespace velko
