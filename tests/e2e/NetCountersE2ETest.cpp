// The helper's kernel network counters, seen from outside: the real velko-helper on a
// temporary socket, and two child processes moving known amounts of data over loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/Process.hpp"
#include "fakes/FakeClock.hpp"
#include "platform/System.hpp"
#include "velko/HelperClient.hpp"
#include "velko/IPC.hpp"
#include "velko/Monitor.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks children that move a fixed volume over loopback, asks the helper for per-process byte
// counts through its socket, and checks that sender and receiver were charged about that volume.
// The fixture gives a test its own directory, socket path and helper, while Child keeps a traffic
// process alive after its work so that its pid can still be queried. One test sends the same
// traffic through Monitor's process reader under a clock it moves by hand. The last one runs the
// helper with reduced rights and checks its error replies and its log. Tests that need counters
// skip when the helper reports none, so a passing run may have measured nothing.
const std::string helperBin = std::string(VELKO_BIN) + "/velko-helper";

// 10485760 bytes is exactly 1280 datagrams of 8192, and 1280 is a multiple of the UDP window of 8.
// Keep both divisions exact, or the UDP sender moves less than this and the last window gets no
// acknowledgement.
constexpr size_t volume = 10 * 1024 * 1024;  // bytes each test moves
constexpr size_t datagram = 8192;

// A child that does its share of the traffic, says so, and stays alive (so its pid is
// still its own) until released.
class Child {
public:
    // The done pipe carries one byte from child to parent. Nothing is written to the go pipe:
    // closing its write end is the release, seen by the child as end of file. If a pipe cannot be
    // made, pid_ stays -1 and finished() returns false once its limit runs out.
    explicit Child(const std::function<void()>& work) {
        int done[2], go[2];
        if (::pipe2(done, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child must drop its own copy of go's write end, or its read below would not see end
        // of file. It leaves through _exit so that the test runner's exit handlers and buffered
        // output are not run a second time in the copy.
        if (pid_ == 0) {
            ::close(done[0]);
            ::close(go[1]);
            work();
            char c = 'd';
            if (::write(done[1], &c, 1) != 1) ::_exit(3);
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(done[1]);
        ::close(go[0]);
        done_ = done[0];
        go_ = go[1];
    }
    ~Child() { end(); }
    pid_t pid() const { return pid_; }
    // Whether the child finished its work within the limit.
    bool finished(int limitMs = 60'000) const {
        pollfd p{done_, POLLIN, 0};
        char c = 0;
        // A child that exits early closes the pipe, so poll wakes on the hangup, read returns 0
        // and the result is false without waiting out the limit. Success consumes the byte, so a
        // second call would wait and then return false.
        return ::poll(&p, 1, limitMs) == 1 && ::read(done_, &c, 1) == 1 && c == 'd';
    }
    // Lets the child exit and reaps it.
    void end() {
        // Makes a second call harmless, such as the destructor's after an explicit end(). pid()
        // gives -1 afterwards, so copy the pid first if it is still needed.
        if (pid_ <= 0) return;
        ::close(go_);
        ::close(done_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1, go_ = -1;
};

// Reads back the address the kernel gave the socket, which is how the sender learns the port that
// bound() left open.
sockaddr_in loopback(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Port 0, from the zeroed address, lets the kernel pick a free port, so parallel runs don't
// collide. A failed socket() also ends in -1, because bind then fails on the bad descriptor. The
// caller closes the result.
int bound(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The cgroup v2 path of this process ("0::/user.slice/…"), or nothing.
std::optional<std::string> ownCgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    // Hosts with v1 hierarchies list several lines here; only the v2 entry has number 0 and an
    // empty controller field. "0::/a/b" yields "/a/b".
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return std::nullopt;
}

class NetCountersE2E : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so the string must be
        // writable and afterwards holds the real path.
        std::string pattern = (fs::temp_directory_path() / "velko-net-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // mkdtemp creates the directory for its owner alone. A helper running under another uid
        // must be able to enter it and read the allowed file.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        socket = dir + "/helper.sock";
        // Holds the resolved path of this test binary. Forked children run the same executable, so
        // one entry covers them too. The temporary stream closes at the end of the statement, so
        // the line is on disk before a helper starts.
        std::ofstream(dir + "/allowed") << fs::canonical("/proc/self/exe").string() << "\n";
    }
    void TearDown() override {
        // Resetting first kills and reaps a helper that is still running, so it can't write into
        // the directory while that is removed.
        helper.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The common options go after the caller's, so args may begin with a wrapper's options and the
    // helper's path. The ASSERT macros need a void function and return only from this one, not
    // from the calling test.
    void startHelper(std::string program, std::vector<std::string> args) {
        for (const std::string& a :
             {std::string("--socket"), socket, std::string("--allowed"), dir + "/allowed",
              std::string("--charge-file"), dir + "/charge.json"})
            args.push_back(a);
        helper =
            std::make_unique<e2e::Process>(program, args, dir + "/helper.out", dir + "/helper.err");
        ASSERT_TRUE(helper->started());
        // A successful spawn doesn't mean the helper is listening yet, so wait for its socket
        // file. A file left at that path by an earlier helper would end the wait too soon.
        ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); }, 10s)) << log();
    }
    std::string log() const { return e2e::slurp(dir + "/helper.err"); }
    std::optional<json> ask(const json& request) const {
        return IPC::request(socket, request, 10, IPC::maxReplyBytes);
    }

    // Starts the helper as root with its counters, or says why the kernel has none.
    bool countersRunning() {
        if (::geteuid() != 0) {
            std::printf("skipped: no BPF (not root)\n");
            return false;
        }
        startHelper(helperBin, {});
        const auto reply = ask({{"cmd", "netUsage"}});
        if (!reply) {
            // A missing reply is a failure, while a refusal with a reason is a skip. The bool
            // result lets the test body do the skipping, since GTEST_SKIP returns only from the
            // function it stands in.
            ADD_FAILURE() << "no reply to netUsage; helper log: " << log();
            return false;
        }
        if ((*reply)["ok"] != true) {
            // The helper must still say why, and keep serving.
            EXPECT_TRUE((*reply)["error"].is_string()) << *reply;
            EXPECT_EQ(ask({{"cmd", "ping"}}), (json{{"ok", true}, {"version", 2}}));
            std::printf("skipped: no BPF (%s)\n", reply->value("error", std::string("?")).c_str());
            return false;
        }
        return true;
    }

    // Makes a fresh request per call. A pid that isn't listed gives a default NetBytes, so the
    // caller's comparison fails with a message instead of reading past the map.
    HelperClient::NetBytes bytesOf(pid_t pid) const {
        const auto usage = HelperClient::netUsage(socket);
        EXPECT_TRUE(usage) << "no counters";
        if (!usage) return {};
        const auto found = usage->processes.find(pid);
        return found != usage->processes.end() ? found->second : HelperClient::NetBytes{};
    }

    std::string dir, socket;
    std::unique_ptr<e2e::Process> helper;
};

// Accepts 5% either way: for 10485760 bytes, from 9961472 to 11010048. Multiplying before dividing
// keeps the integer bounds exact.
void expectAbout(uint64_t got, size_t want, const char* what) {
    EXPECT_GE(got, want * 95 / 100) << what;
    EXPECT_LE(got, want * 105 / 100) << what;
}

TEST_F(NetCountersE2E, TcpOverLoopbackLandsOnTheSenderAndTheReceiver) {
    if (!countersRunning()) GTEST_SKIP() << "no BPF";
    const int listener = bound(SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const sockaddr_in address = loopback(listener);

    // The parent is already listening, so the sender's connect can succeed before this child
    // reaches accept. The loop ends when the sender closes its end.
    Child receiver([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        static char buffer[65536];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
        ::close(fd);
    });
    Child sender([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(4);
        static char buffer[65536];
        for (size_t left = volume; left > 0;) {
            // MSG_NOSIGNAL turns a vanished receiver into an error return instead of a fatal
            // SIGPIPE. send may take less than it was offered, so only the returned count is
            // subtracted.
            const ssize_t n = ::send(fd, buffer, std::min(left, sizeof(buffer)), MSG_NOSIGNAL);
            if (n <= 0) ::_exit(5);
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
    });
    ::close(listener);
    ASSERT_TRUE(sender.finished());
    ASSERT_TRUE(receiver.finished());

    // Both children are finished but not yet released, so their pids are still live while the
    // counters are read.
    const auto sent = bytesOf(sender.pid()), received = bytesOf(receiver.pid());
    expectAbout(sent.sent, volume, "sent by the sender");
    expectAbout(received.received, volume, "received by the receiver");
    // Each byte once, on the process that moved it.
    EXPECT_LT(sent.received, volume / 100);
    EXPECT_LT(received.sent, volume / 100);

    // The children's control group carries their bytes too (and maybe others' besides).
    if (const auto path = ownCgroup()) {
        const auto usage = HelperClient::netUsage(socket);
        ASSERT_TRUE(usage);
        const auto group = std::find_if(usage->cgroups.begin(), usage->cgroups.end(),
                                        [&](const auto& c) { return c.path == *path; });
        ASSERT_NE(group, usage->cgroups.end()) << "no counters for " << *path;
        EXPECT_GE(group->bytes.sent, volume * 95 / 100);
        EXPECT_GE(group->bytes.received, volume * 95 / 100);
    }

    // A process that has ended is no longer listed, so its pid starts from zero when reused.
    const pid_t gone = sender.pid();
    // Waits until the sender is reaped, so the next query can't see it alive. The receiver stays
    // up to show that only the ended process leaves the list.
    sender.end();
    const auto after = HelperClient::netUsage(socket);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->processes.count(gone), 0u);
    EXPECT_EQ(after->processes.count(receiver.pid()), 1u);
}

// A receiver and a sender of `volume` bytes in UDP datagrams over loopback; the sender
// starts when `gate` has a byte to read (or at once, with -1).
struct UdpTransfer {
    // Order matters: members are destroyed in reverse, so the sender ends first. It was forked
    // later and holds a copy of the write end of the receiver's go pipe; ending the receiver first
    // would block in waitpid, as its read would see no end of file.
    std::unique_ptr<Child> receiver, sender;
};

// On a setup failure the members stay null, which callers check before use. The gate descriptor
// remains the caller's; the sender uses the copy it inherits by fork.
UdpTransfer udpTransfer(int gate) {
    UdpTransfer t;
    const int inbox = bound(SOCK_DGRAM);
    if (inbox < 0) return t;
    // Room for a window of datagrams; the receiver acknowledges each window, so loopback
    // never has to drop one.
    const int room = 4 * 1024 * 1024;
    ::setsockopt(inbox, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    const sockaddr_in address = loopback(inbox);
    // At most 8 datagrams, 65536 bytes of payload, are unread at once, far below the 4 MiB asked
    // for.
    constexpr size_t window = 8;
    int acks[2];
    if (::pipe2(acks, O_CLOEXEC) != 0) return t;

    t.receiver = std::make_unique<Child>([&] {
        ::close(acks[0]);
        // If no datagram comes for 10 seconds the loop breaks, and the child still reports itself
        // finished; the shortfall shows only in the byte counts. The wait begins before the gate
        // opens, so open it well within that time.
        timeval limit{10, 0};
        ::setsockopt(inbox, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        static char buffer[datagram];
        size_t got = 0, count = 0;
        while (got < volume) {
            const ssize_t n = ::recv(inbox, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (++count % window == 0 && ::write(acks[1], "a", 1) != 1) break;
        }
        ::close(acks[1]);
    });
    t.sender = std::make_unique<Child>([&] {
        ::close(acks[1]);
        ::close(inbox);
        char c = 0;
        // Waiting after the fork gives the test a live pid to sample before any traffic flows.
        if (gate >= 0 && ::read(gate, &c, 1) != 1) ::_exit(6);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(4);
        static char buffer[datagram];
        char ack = 0;
        for (size_t i = 0; i < volume / datagram; ++i) {
            if (::send(fd, buffer, sizeof(buffer), 0) != static_cast<ssize_t>(sizeof(buffer)))
                ::_exit(5);
            // Pauses after datagrams 8, 16 and so on up to 1280, matching the receiver's count. If
            // the receiver gives up, its closed pipe ends this read and the loop.
            if ((i + 1) % window == 0 && ::read(acks[0], &ack, 1) != 1) break;
        }
        ::close(fd);
    });
    ::close(inbox);
    ::close(acks[0]);
    ::close(acks[1]);
    return t;
}

TEST_F(NetCountersE2E, UdpOverLoopbackLandsOnTheSenderAndTheReceiver) {
    if (!countersRunning()) GTEST_SKIP() << "no BPF";
    auto t = udpTransfer(-1);
    ASSERT_TRUE(t.sender && t.receiver);
    ASSERT_TRUE(t.sender->finished());
    ASSERT_TRUE(t.receiver->finished());

    const auto sent = bytesOf(t.sender->pid()), received = bytesOf(t.receiver->pid());
    expectAbout(sent.sent, volume, "sent by the sender");
    expectAbout(received.received, volume, "received by the receiver");
    EXPECT_LT(sent.received, volume / 100);
    EXPECT_LT(received.sent, volume / 100);
}

// The pointer refers into the given vector, so it is valid only while that vector lives unchanged;
// null means the pid was not sampled.
const ProcessSample* find(const std::vector<ProcessSample>& samples, int32_t pid) {
    for (const auto& s : samples)
        if (s.pid == pid) return &s;
    return nullptr;
}

TEST_F(NetCountersE2E, UdpReachesTheProcessReaderInItsNextTwoTicks) {
    if (!countersRunning()) GTEST_SKIP() << "no BPF";
    // The reader's socket is a setting that outlives the test, so the guard below puts it back
    // even when an ASSERT returns early.
    const std::string before = HelperClient::readerSocket();
    HelperClient::setReaderSocket(socket);
    struct Restore {
        std::string socket;
        ~Restore() { HelperClient::setReaderSocket(socket); }
    } restore{before};
    // The machine's own sources with a clock the test moves, so rate × interval is bytes.
    auto clock = std::make_shared<fakes::FakeClock>(1'700'000'000.0);
    // Declared before the monitor, so the replaced clock outlasts it.
    platform::ScopedSystem scoped{[&](platform::System& s) { s.clock = clock; }};
    Monitor monitor;
    ProcessReader& reader = monitor.processReader();

    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    auto t = udpTransfer(gate[0]);
    ::close(gate[0]);
    ASSERT_TRUE(t.sender && t.receiver);
    // Takes the baseline while the sender is still held at the gate, so the whole transfer falls
    // after it and within the two ticks below.
    reader.sample();
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    ::close(gate[1]);
    ASSERT_TRUE(t.sender->finished());
    ASSERT_TRUE(t.receiver->finished());
    double out = 0, in = 0, senderIn = 0, receiverOut = 0;
    // The bytes may show up in either tick, so the rates are summed. With the clock moved by one
    // second, 0 in the first and 10485760 in the second still add up to the volume.
    for (int tick = 0; tick < 2; ++tick) {
        clock->advance(1);
        const auto samples = reader.sample();
        const ProcessSample* s = find(samples, t.sender->pid());
        const ProcessSample* r = find(samples, t.receiver->pid());
        ASSERT_NE(s, nullptr);
        ASSERT_NE(r, nullptr);
        out += s->netOutBps;  // over one second each
        senderIn += s->netInBps;
        in += r->netInBps;
        receiverOut += r->netOutBps;
    }
    EXPECT_NEAR(out, volume, volume * 0.05);
    EXPECT_NEAR(in, volume, volume * 0.05);
    EXPECT_LT(senderIn, volume / 100.0);
    EXPECT_LT(receiverOut, volume / 100.0);
}

// The replies to `requests`, asked by a child of this program after `become` (a helper
// that is not root, or has no capabilities, may only check clients with no more rights).
std::vector<json> askFromChild(const std::string& socket, const std::vector<json>& requests,
                               const std::function<bool()>& become) {
    // Giving up rights can't be undone, so it happens in a forked child and the test itself stays
    // root for the next case.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // Nothing has been written at this point, so the parent returns an empty list and the
        // caller's size check fails.
        if (!become()) ::_exit(2);
        ::prctl(PR_SET_DUMPABLE, 1);  // so the helper may read which program this is
        std::string all;
        for (const auto& request : requests) {
            const auto reply = IPC::request(socket, request, 10);
            // dump() without indentation gives a single line, so one line stands for one request.
            // A missing reply becomes "null" to keep the later ones in position.
            all += (reply ? reply->dump() : "null") + "\n";
        }
        (void)!::write(out[1], all.data(), all.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string all;
    char buffer[4096];
    ssize_t n;
    // Reads to end of file before waiting for the child; the other way round, replies larger than
    // the pipe's buffer would leave both processes stuck.
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0)
        all.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    std::vector<json> replies;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);)
        replies.push_back(json::parse(line, nullptr, false));
    return replies;
}

// The uid goes last: once it is no longer root, the process may not change its groups.
bool becomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Still root, but without a single capability: the kernel refuses to load BPF programs.
bool dropCapabilities() {
    // Pid 0 means the caller. Version 3 splits the sets over two 32-bit words, hence the array;
    // zeros clear the effective, permitted and inheritable sets while the uid stays 0.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0;
}

TEST_F(NetCountersE2E, HelperWithoutCountersSaysWhyLogsKernelRefusalsOnceAndKeepsServing) {
    const json pong = {{"ok", true}, {"version", 2}};
    // The second request adds fields of assorted types and must be refused for the same reason as
    // the plain one.
    const std::vector<json> requests = {
        {{"cmd", "netUsage"}},
        {{"cmd", "netUsage"}, {"pids", {1, 2}}, {"cgroups", "yes"}, {"cmd2", nullptr}},
        {{"cmd", "ping"}}};
    if (::geteuid() != 0) {
        startHelper(helperBin, {});
        const json notRoot = {{"ok", false}, {"error", "not root"}};
        std::vector<json> replies;
        // A missing reply becomes JSON null, so the comparison below fails and prints it instead
        // of throwing.
        for (const auto& request : requests) replies.push_back(ask(request).value_or(nullptr));
        EXPECT_EQ(replies, (std::vector<json>{notRoot, notRoot, pong}));
        EXPECT_EQ(HelperClient::netUsage(socket), std::nullopt);
        EXPECT_EQ(log().find("network counters"), std::string::npos) << log();
        return;
    }
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    // Without capabilities the kernel refuses the program, unless this build or kernel has
    // none to offer: then the same reason as for a helper with every capability.
    std::string refusal = "kernel refused the program: Operation not permitted";
    bool refusalLogged = true;
    {
        // A helper with full rights shows whether counters can work here at all. If they can, the
        // permission error above stays the expectation; if not, its own reason replaces it.
        startHelper(helperBin, {});
        const auto probe = ask({{"cmd", "netUsage"}});
        ASSERT_TRUE(probe) << log();
        if ((*probe)["ok"] != true) {
            refusal = probe->value("error", "");
            // Only reasons that begin this way are expected in the log; others appear in replies
            // alone.
            refusalLogged = refusal.rfind("kernel refused", 0) == 0;
        }
        helper->signal(SIGTERM);
        EXPECT_EQ(helper->wait(10s), 0);
        helper.reset();
    }
    struct Case {
        const char* name;
        std::vector<std::string> setpriv;
        bool (*become)();
        std::string error;  // what the reply's error starts with
        bool logged;        // a kernel refusal is worth one line at start
    };
    const Case cases[] = {
        // A build without the program says so to everyone.
        {"nobody",
         {"--reuid=65534", "--regid=65534", "--clear-groups"},
         becomeNobody,
         refusal.rfind("built without", 0) == 0 ? refusal : "not root",
         false},
        {"root without capabilities",
         {"--bounding-set=-all", "--inh-caps=-all"},
         dropCapabilities,
         refusal,
         refusalLogged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory removes the previous case's socket file, which would end startHelper's
        // wait at once. It is open to all because the helper running as 65534 must create its
        // socket there.
        fs::remove_all(dir + "/run");
        fs::create_directory(dir + "/run");
        fs::permissions(dir + "/run", fs::perms::all);
        socket = dir + "/run/helper.sock";
        // The command becomes setpriv, its options, the helper's path, then the helper's own
        // options. setpriv replaces itself with the helper, so the pid is kept and SIGTERM below
        // reaches the helper.
        auto args = c.setpriv;
        args.push_back(helperBin);
        startHelper("/usr/bin/setpriv", args);
        const auto replies = askFromChild(socket, requests, c.become);
        ASSERT_EQ(replies.size(), 3u) << log();
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(replies[i]["ok"], false) << replies[i];
            EXPECT_EQ(replies[i].value("error", "").rfind(c.error, 0), 0u) << replies[i];
        }
        EXPECT_EQ(replies[2], pong);
        const std::string text = log();
        // The log file is truncated at each start, so it covers this case alone. The second search
        // begins just past the first hit, or at 0 without one, so an unlogged case may not mention
        // the counters at all.
        const auto first = text.find("network counters off: " + c.error);
        EXPECT_EQ(first != std::string::npos, c.logged) << text;
        EXPECT_EQ(text.find("network counters", first == std::string::npos ? 0 : first + 1),
                  std::string::npos)
            << text;
        helper->signal(SIGTERM);
        EXPECT_EQ(helper->wait(10s), 0) << text;
        helper.reset();
    }
}

}  // namespace
}  // namespace velko
