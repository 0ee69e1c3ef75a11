/*
 * Exercises the exchange of single-line JSON messages over Unix domain sockets, from the reading
 * of one line up to a full request against a running server. The helpers at the top work on raw
 * descriptors, so tests can send malformed input and see the exact bytes that come back. Server
 * tests share a fixture that supplies a folder, a socket path and a clean-up that stops the
 * server; the tests of client replies and time-outs put RawServer in its place, which sends fixed
 * bytes. A server is created, started, contacted through its path and then stopped or released.
 * Handlers run on other threads than the test, so the state they share with it is atomic or
 * guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
    // Stays -1 when socketpair fails, which tells the destructor that there is nothing to close.
    int a = -1;
    int b = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    // Tests shut these ends down but leave closing to this destructor. A second close could hit a
    // descriptor number that is already in use again.
    ~SocketPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

// Loops because send may accept part of a large buffer: if 6 of 10 bytes are taken, the next round
// starts at offset 6. An empty string sends nothing.
void sendEverything(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader gave up
        off += static_cast<size_t>(n);
    }
}

// Owns a uniquely named folder and deletes it with its contents. The path stays empty when the
// folder could not be created, and the server fixture checks for that.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velko-ipc-XXXXXX").string();
        // mkdtemp replaces the X characters inside the buffer, so the pattern must be a writable
        // string and is copied to path_ after the call has succeeded.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Connects a raw client to `path`; -1 on failure.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit and still writes the final zero byte, so the copy
    // stays inside sun_path.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Everything the peer sends until it closes.
std::string readToEnd(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        // An error ends the loop just as end of stream does, and the caller gets the bytes that
        // came before it. Without a receive time-out on the socket this blocks until the peer
        // closes.
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return all;
        all.append(buffer, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- time-outs

TEST(IPCTimeout, SplitsSecondsIntoWholeSecondsAndMicroseconds) {
    struct Case {
        double in;
        time_t sec;
        suseconds_t usec;
    };
    // 2.5 splits into 2 s and 500000 µs, 0.25 into 0 s and 250000 µs. 0.1 has no exact binary
    // form, yet it must give 100000 and not a neighbouring number. Zero is a valid input.
    for (const Case& c : {Case{2.5, 2, 500'000}, Case{1, 1, 0}, Case{3, 3, 0},
                          Case{0.25, 0, 250'000}, Case{0.1, 0, 100'000}, Case{0, 0, 0}}) {
        const auto value = IPC::timeoutValue(c.in);
        ASSERT_TRUE(value) << c.in;
        EXPECT_EQ(value->tv_sec, c.sec) << c.in;
        EXPECT_EQ(value->tv_usec, c.usec) << c.in;
    }
}

TEST(IPCTimeout, RejectsValuesTheSocketOptionCannotHold) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e300 is finite but far beyond what time_t can hold. -0.5 makes sure that a negative
    // fraction is refused and not cut to zero seconds.
    for (double bad : {std::nan(""), inf, -inf, -1.0, -0.5, 1e300}) {
        EXPECT_FALSE(IPC::timeoutValue(bad)) << bad;
        EXPECT_FALSE(IPC::request("/nonexistent/x.sock", json{{"cmd", "ping"}}, bad)) << bad;
    }
}

// ---------------------------------------------------------------- readLine

TEST(IPCReadLine, TakesTheBytesBeforeTheFirstLineFeedOrBeforeEndOfStream) {
    struct Case {
        std::string sent;
        // Where this is false the writer stays open, so readLine has to return on the line feed
        // alone. Waiting for end of stream would block the test.
        bool closeAfter;
        // An empty text and nothing are different results: a lone line feed is an empty line,
        // while a close without a byte gives nullopt.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"{\"cmd\":\"ping\"}\n", false, "{\"cmd\":\"ping\"}"},
        {"abc\ndef\nghi", false, "abc"},
        {"\n", false, ""},
        {"\nrest", false, ""},
        {"no line feed", true, "no line feed"},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        sendEverything(pair.a, c.sent);
        // Closes the writing half alone. The reader still gets the buffered bytes and then sees
        // end of stream.
        if (c.closeAfter) ::shutdown(pair.a, SHUT_WR);
        EXPECT_EQ(IPC::readLine(pair.b), c.expected) << c.sent;
    }
}

TEST(IPCReadLine, FailedReadOrTimeOutReturnsWhatArrived) {
    SocketPair pair;
    // 50000 µs are 50 ms. The other end stays open and silent, so this time-out is what ends both
    // waits on the pair.
    timeval shortWait{0, 50'000};
    ::setsockopt(pair.b, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof(shortWait));
    sendEverything(pair.a, "partial");
    EXPECT_EQ(IPC::readLine(pair.b), "partial");
    EXPECT_EQ(IPC::readLine(pair.b), std::nullopt);  // time-out with nothing received
    EXPECT_EQ(IPC::readLine(-1), std::nullopt);
}

TEST(IPCReadLine, SixtyFourMebibytesWithoutLineFeedIsTheLimit) {
    constexpr size_t limit = IPC::maxMessageBytes;
    struct Case {
        size_t bytes;
        bool lineFeed;
        // Size of the line without its line feed, or nothing when the message must be refused.
        std::optional<size_t> expectedSize;
    };
    // The limit applies to the bytes before the line feed. One byte more is refused even though
    // the stream ends properly, and a line feed that arrives two buffers past the limit does not
    // rescue the message.
    const std::vector<Case> cases = {
        {limit, false, limit},  // exactly at the limit, then end of stream
        {limit, true, limit},   // at the limit, line feed in the next chunk
        {limit + 1, false, std::nullopt},
        {limit + IPC::receiveBufferBytes * 2, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        std::string payload(c.bytes, 'a');
        if (c.lineFeed) payload.push_back('\n');
        // Payloads of this size do not fit into usual socket buffers, so send blocks until the
        // other end reads. Writing and reading on one thread would deadlock.
        std::thread writer([&] {
            sendEverything(pair.a, payload);
            ::shutdown(pair.a, SHUT_WR);
        });
        const auto got = IPC::readLine(pair.b);
        ::shutdown(pair.b, SHUT_RD);
        // When readLine stops at the limit, the writer may still be blocked in send. Shutting down
        // the reading end first makes that send fail; without it the join could wait forever.
        writer.join();
        if (c.expectedSize) {
            ASSERT_TRUE(got) << c.bytes;
            EXPECT_EQ(got->size(), *c.expectedSize);
            // Finding nothing but the letter a shows that the line feed was removed and the chunks
            // were joined without foreign bytes.
            EXPECT_EQ(got->find_first_not_of('a'), std::string::npos);
        } else {
            EXPECT_FALSE(got) << c.bytes;
        }
    }
}

// ---------------------------------------------------------------- constants and peers

TEST(IPCConstants, AppSocketFollowsTheDataFolderOnEachCall) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the following setenv may invalidate the pointer that getenv
    // returned. After this, old serves as a null test.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/tmp/one", 1);
    // Two values in one process show that the path is not kept from the first call. EXPECT carries
    // on after a failure, so the variable is restored below in either case.
    EXPECT_EQ(IPC::appSocket(), "/tmp/one/velko/app.sock");
    ::setenv("XDG_DATA_HOME", "/tmp/two", 1);
    EXPECT_EQ(IPC::appSocket(), "/tmp/two/velko/app.sock");
    // A variable that was unset is removed again and not left behind as an empty one, since the
    // two can mean different things to later tests.
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_STREQ(IPC::helperSocket, "/var/run/com.velko.helper.sock");
    EXPECT_STREQ(IPC::helperLabel, "com.velko.helper");
}

TEST(IPCPeerPid, ReportsTheConnectedProcessOrZero) {
    SocketPair pair;
    // Both ends of the pair belong to this process, so its own pid is the expected peer.
    EXPECT_EQ(IPC::peerPid(pair.b), ::getpid());
    EXPECT_EQ(IPC::peerPid(-1), 0);
    // Holds when standard input is a terminal, pipe or file, which have no socket peer.
    EXPECT_EQ(IPC::peerPid(STDIN_FILENO), 0);
}

// ---------------------------------------------------------------- the server

class SocketServerTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // outside a real folder.
        ASSERT_FALSE(dir.path().empty());
        path = dir / "s.sock";
    }
    void TearDown() override {
        // Some tests release the server or keep it in a local variable, hence the null check. This
        // runs before the members are destroyed, so the folder still exists while the socket file
        // is removed.
        if (server) server->stop();
    }

    // A server that echoes the request and the peer's pid.
    void startEcho() {
        server = SocketServer::create(
            path, [this](const json& request, int32_t pid, SocketServer::Reply reply) {
                // Raised before the reply goes out, so a client that has received its answer finds
                // the count already updated.
                ++handled;
                reply(json{{"ok", true}, {"echo", request}, {"pid", pid}});
            });
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(server->start());
    }

    // Sends raw bytes, optionally half-closes, and returns everything sent back.
    std::string exchangeRaw(const std::string& bytes, bool halfClose) {
        const int fd = connectTo(path);
        // The marker differs from the empty string, which the tests read as a connection closed
        // without a reply.
        if (fd < 0) return "<connect failed>";
        sendEverything(fd, bytes);
        if (halfClose) ::shutdown(fd, SHUT_WR);
        // Returns once the server has closed the connection, so each use also checks that the
        // server does close it.
        std::string reply = readToEnd(fd);
        ::close(fd);
        return reply;
    }

    // Declared before the server and therefore destroyed after it.
    TempFolder dir;
    std::string path;
    std::shared_ptr<SocketServer> server;
    std::atomic<int> handled{0};
};

TEST_F(SocketServerTest, RequestGetsOneReplyWithThePeersPid) {
    startEcho();
    const auto reply = IPC::request(path, json{{"cmd", "ping"}}, 2);
    ASSERT_TRUE(reply);
    // The inner parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((*reply)["echo"], (json{{"cmd", "ping"}}));
    EXPECT_EQ((*reply)["pid"].get<int32_t>(), ::getpid());

    // On the wire: one compact line, then end of stream.
    const std::string raw = exchangeRaw("{\"cmd\":\"ping\"}\n", false);
    // nlohmann::json keeps object keys sorted, so echo, ok and pid come out in this order although
    // the handler wrote ok first.
    EXPECT_EQ(raw, "{\"echo\":{\"cmd\":\"ping\"},\"ok\":true,\"pid\":" +
                       std::to_string(::getpid()) + "}\n");
}

TEST_F(SocketServerTest, FramingOfRequests) {
    startEcho();
    struct Case {
        std::string sent;
        bool halfClose;
        std::optional<json> echoed;  // nothing: dropped without a reply
    };
    // The first line alone counts: with two objects sent, a is answered and b is ignored. Valid
    // JSON that is not an object, such as 42 or [1,2], is dropped like malformed text.
    const std::vector<Case> cases = {
        {"{\"a\":1}\n{\"b\":2}\ntrailing", false, json{{"a", 1}}},
        {"{\"a\":1}", true, json{{"a", 1}}},
        {"\n", false, std::nullopt},
        {"", true, std::nullopt},
        {"[1,2]\n", false, std::nullopt},
        {"{bad json\n", false, std::nullopt},
        {"42\n", false, std::nullopt},
        {"\"text\"\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing the count before and after shows that a dropped request did not reach the
        // handler, which an empty answer alone would not prove.
        const int before = handled.load();
        const std::string raw = exchangeRaw(c.sent, c.halfClose);
        if (c.echoed) {
            ASSERT_FALSE(raw.empty()) << c.sent;
            EXPECT_EQ(raw.back(), '\n');
            EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);
            EXPECT_EQ(json::parse(raw)["echo"], *c.echoed) << c.sent;
        } else {
            EXPECT_EQ(raw, "") << c.sent;
            EXPECT_EQ(handled.load(), before) << c.sent;
        }
    }
}

TEST_F(SocketServerTest, UnserialisableReplyIsSentAsEmptyObject) {
    server = SocketServer::create(path, [](const json&, int32_t, SocketServer::Reply reply) {
        // These two bytes are not valid UTF-8, so the reply cannot be written as JSON text. The
        // client must still get a line it can parse.
        reply(json{{"bad", std::string("\xff\xfe")}});
    });
    ASSERT_TRUE(server->start());
    EXPECT_EQ(exchangeRaw("{}\n", false), "{}\n");
    const auto reply = IPC::request(path, json::object(), 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json::object());
}

TEST_F(SocketServerTest, HandlerThatNeverRepliesStillClosesTheConnection) {
    // The handler returns without using its Reply. The connection has to end all the same, or
    // exchangeRaw would wait without limit.
    server = SocketServer::create(path, [](const json&, int32_t, SocketServer::Reply) {});
    ASSERT_TRUE(server->start());
    EXPECT_EQ(exchangeRaw("{}\n", false), "");
    EXPECT_FALSE(IPC::request(path, json::object(), 2));
}

TEST_F(SocketServerTest, ReplyToAVanishedClientRaisesNoSignal) {
    std::mutex m;
    std::condition_variable cv;
    bool clientGone = false;
    std::atomic<bool> replied{false};
    server =
        SocketServer::create(path, [&](const json& request, int32_t, SocketServer::Reply reply) {
            // One handler plays two parts: a request with the wait key is held back, and the later
            // ping is answered at once.
            if (request.contains("wait")) {
                std::unique_lock lock(m);
                // Replying too early would reach a live client and miss the case under test. The
                // cap of 5 s keeps a broken run from hanging.
                cv.wait_for(lock, std::chrono::seconds(5), [&] { return clientGone; });
                // A large reply to a closed peer: the write fails with EPIPE.
                reply(json{{"big", std::string(1 << 20, 'x')}});
                // Set after the reply call has returned, which shows that the failed write neither
                // threw nor ended the process.
                replied = true;
            } else {
                reply(json{{"ok", true}});
            }
        });
    ASSERT_TRUE(server->start());
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    sendEverything(fd, "{\"wait\":1}\n");
    ::close(fd);
    {
        // The flag changes under the mutex, so the handler cannot miss the change between testing
        // the condition and going to sleep.
        std::lock_guard lock(m);
        clientGone = true;
    }
    cv.notify_all();
    // Polls up to 500 times with pauses of 2 ms, about one second in all, and ends early once the
    // reply call is done.
    for (int i = 0; i < 500 && !replied; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(replied);
    // Still here, and still serving.
    EXPECT_TRUE(IPC::request(path, json{{"cmd", "ping"}}, 2));
}

TEST_F(SocketServerTest, RequestsAreHandledConcurrently) {
    constexpr int together = 8;
    std::mutex m;
    std::condition_variable cv;
    // This count does not go down again, so once eight handlers have entered, later ones pass the
    // wait at once. A server handling fewer than eight at a time would time out here and report
    // together as false.
    int inside = 0;
    server =
        SocketServer::create(path, [&](const json& request, int32_t, SocketServer::Reply reply) {
            bool sawAll;
            {
                std::unique_lock lock(m);
                ++inside;
                cv.notify_all();
                sawAll =
                    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= together; });
            }
            reply(json{{"id", request["id"]}, {"together", sawAll}});
        });
    ASSERT_TRUE(server->start());

    // Sized beforehand, so the threads write to separate elements without a lock. The test reads
    // them after all joins.
    std::vector<std::optional<json>> replies(64);
    std::vector<std::thread> clients;
    // The index is captured by copy because the loop variable moves on. The client limit of 10 s
    // exceeds the 5 s wait in the handler, so missing concurrency shows as a false value and not
    // as a lost reply.
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&, i] { replies[i] = IPC::request(path, json{{"id", i}}, 10); });
    for (auto& t : clients) t.join();
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(replies[i]) << i;
        EXPECT_EQ((*replies[i])["id"], i);
        EXPECT_EQ((*replies[i])["together"], true) << i;
    }
}

TEST_F(SocketServerTest, DrainWaitsForRequestsTakenInBeforeTheStop) {
    // The handler holds each request until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    // All three flags are guarded by m. The handler sets entered and finished, the test sets
    // release.
    bool entered = false, release = false, finished = false;
    server = SocketServer::create(path, [&](const json&, int32_t, SocketServer::Reply reply) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // This wait has no time limit, so the handler stays inside until release is set.
        cv.wait(lock, [&] { return release; });
        finished = true;
        // Unlocked before replying, so the test can take the mutex while the reply is being
        // written.
        lock.unlock();
        reply(json{{"ok", true}});
    });
    ASSERT_TRUE(server->start());
    // request blocks until its reply arrives, so it needs a thread of its own while the test stops
    // and drains the server.
    std::thread client([&] { IPC::request(path, json{{"cmd", "x"}}, 10); });
    {
        std::unique_lock lock(m);
        // Makes sure the request is inside the handler before the stop; otherwise the stop might
        // come first and the drain would have nothing to wait for.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    server->stop();
    // Still being handled: the drain gives up at its limit.
    EXPECT_FALSE(server->drain(std::chrono::milliseconds(50)));
    // Lets the handler go after 100 ms, which gives the second drain time to be waiting already.
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    });
    EXPECT_TRUE(server->drain(std::chrono::seconds(10)));
    {
        // A successful drain must mean that the handler has run to its end, not merely that the
        // listener is closed.
        std::lock_guard lock(m);
        EXPECT_TRUE(finished);
    }
    letGo.join();
    client.join();
    // Nothing left: an idle server drains at once.
    EXPECT_TRUE(server->drain(std::chrono::milliseconds(0)));
}

TEST_F(SocketServerTest, SocketFileCarriesExactlyTheModeBits) {
    // A usual umask of 022 would turn 0666 into 0644, so the exact match shows that the umask does
    // not decide the final mode.
    for (uint16_t mode : {0600, 0666, 0640}) {
        server = SocketServer::create(path, [](const json&, int32_t, SocketServer::Reply) {});
        EXPECT_EQ(server->mode(), 0600);
        // Set between create and start, because the file that carries the mode appears when the
        // server starts.
        server->setMode(mode);
        ASSERT_TRUE(server->start());
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, mode);
        server->stop();
    }
}

TEST_F(SocketServerTest, StaleFileAtThePathIsReplaced) {
    {
        // The inner block closes the file, so its contents are on disk before the server meets it.
        std::ofstream stale(path);
        stale << "left over";
    }
    startEcho();
    EXPECT_TRUE(IPC::request(path, json::object(), 2));
}

TEST_F(SocketServerTest, StopClosesRemovesTheFileAndAllowsARestart) {
    startEcho();
    EXPECT_GE(server->fd(), 0);
    EXPECT_FALSE(server->start());  // already listening
    server->stop();
    EXPECT_EQ(server->fd(), -1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(IPC::request(path, json::object(), 2));

    // The same object starts again, so stop must leave its path and handler usable.
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(IPC::request(path, json::object(), 2));
}

TEST_F(SocketServerTest, StopOnANeverStartedServerOnlyRemovesTheFile) {
    { std::ofstream file(path); }
    server = SocketServer::create(path, [](const json&, int32_t, SocketServer::Reply) {});
    EXPECT_EQ(server->fd(), -1);
    // Removes a plain file that this server did not create. The path given to a server should
    // therefore belong to it alone.
    server->stop();
    EXPECT_EQ(server->fd(), -1);
    EXPECT_FALSE(fs::exists(path));
    server->stop();  // nothing left to remove: still fine
}

TEST_F(SocketServerTest, StartFailsWhenTheSocketCannotBeBound) {
    // One path points into a folder that does not exist, the other is empty. Neither may leave an
    // open descriptor behind.
    for (const std::string& bad : {dir / "missing/s.sock", std::string()}) {
        auto s = SocketServer::create(bad, [](const json&, int32_t, SocketServer::Reply) {});
        EXPECT_FALSE(s->start()) << bad;
        EXPECT_EQ(s->fd(), -1);
    }
}

TEST_F(SocketServerTest, AcceptThreadHoldsTheServerOnlyWeakly) {
    startEcho();
    // Checked directly after the reset, without a wait. A shared pointer held by the accept thread
    // would keep the server alive and the weak one valid.
    std::weak_ptr<SocketServer> weak = server;
    server.reset();
    EXPECT_TRUE(weak.expired());
    // The released server no longer answers.
    EXPECT_FALSE(IPC::request(path, json::object(), 1));
}

TEST_F(SocketServerTest, LongPathsAreCutForBindingAndRefusedByRequest) {
    // A path of exactly 104 bytes; its first 103 bytes name the bound socket.
    const std::string prefix = dir.path() + "/";
    // Keeps the padding length below positive. With a prefix of 30 bytes 74 letters are added; a
    // prefix longer than 104 would wrap the unsigned subtraction.
    ASSERT_LT(prefix.size(), 100u);
    const std::string longPath = prefix + std::string(104 - prefix.size(), 'p');
    ASSERT_EQ(longPath.size(), 104u);
    const std::string cut = longPath.substr(0, 103);

    server = SocketServer::create(longPath, [](const json&, int32_t, SocketServer::Reply reply) {
        reply(json{{"ok", true}});
    });
    ASSERT_TRUE(server->start());
    EXPECT_TRUE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(longPath));

    EXPECT_TRUE(IPC::request(cut, json::object(), 2));        // 103 bytes: fine
    EXPECT_FALSE(IPC::request(longPath, json::object(), 2));  // 104: refused before connecting

    // Stopping removes the file that was bound, and a stale one does not block a restart.
    server->stop();
    EXPECT_FALSE(fs::exists(cut));
    ASSERT_TRUE(server->start());
    server.reset();  // released without stop: the socket file stays, as a killed run leaves it
    ASSERT_TRUE(fs::exists(cut));
    // A new object meets the leftover file under the cut name, so start has to clear the name it
    // really binds and not the full one.
    auto again =
        SocketServer::create(longPath, [](const json&, int32_t, SocketServer::Reply reply) {
            reply(json{{"ok", true}});
        });
    EXPECT_TRUE(again->start());
    EXPECT_TRUE(IPC::request(cut, json::object(), 2));
    // This server is a local variable that TearDown does not see, so it is stopped here.
    again->stop();
    EXPECT_FALSE(fs::exists(cut));
}

// ---------------------------------------------------------------- the client call

// A listener that answers every connection with fixed bytes (or nothing) and closes.
class RawServer {
public:
    RawServer(const std::string& path, std::string answer, bool hold = false)
        : answer_(std::move(answer)), hold_(hold) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 4);
        // Started after bind and listen, so a client can connect as soon as the constructor has
        // returned.
        thread_ = std::thread([this] {
            // Accepts a single connection, after which the thread ends. A test that makes several
            // requests needs several of these objects.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            received_ = IPC::readLine(c).value_or("");
            if (hold_) {
                std::unique_lock lock(m_);
                // Waits without limit until the destructor sets the flag, so a held answer goes
                // out when the object is destroyed.
                cv_.wait(lock, [&] { return released_; });
            }
            sendEverything(c, answer_);
            ::close(c);
        });
    }
    ~RawServer() {
        {
            // The thread may be waiting for the flag or be blocked in accept. The flag frees the
            // first and the shutdown the second, so both precede the join. The descriptor is
            // closed last, when no thread uses it.
            std::lock_guard lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string received() {
        // Joining first makes received_ complete and readable without a lock. A client must have
        // connected and hold must be off, or this would block.
        thread_.join();
        // An empty thread takes the place of the joined one, because the destructor joins again
        // and joining a thread that is not joinable throws.
        thread_ = std::thread([] {});
        return received_;
    }

private:
    int fd_;
    std::string answer_;
    bool hold_;
    std::string received_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::thread thread_;
};

TEST(IPCRequest, RepliesThatAreNotAnObjectAreNothing) {
    TempFolder dir;
    struct Case {
        std::string answer;
        std::optional<json> expected;
    };
    const std::vector<Case> cases = {
        {"{\"ok\":true}\n", json{{"ok", true}}},
        {"{\"ok\":true}", json{{"ok", true}}},  // no line feed before the close
        {"{\"ok\":1}\nmore", json{{"ok", 1}}},
        {"[1]\n", std::nullopt},
        {"not json\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a new file name. RawServer leaves its socket file behind, and binding to
        // an existing name fails.
        const std::string path = dir / ("r" + std::to_string(n++) + ".sock");
        RawServer raw(path, c.answer);
        const auto reply = IPC::request(path, json{{"cmd", "ping"}, {"n", 1}}, 2);
        EXPECT_EQ(reply, c.expected) << c.answer;
        // Checked for unusable replies too: the request goes out as one compact line with sorted
        // keys, whatever the server answers.
        EXPECT_EQ(raw.received(), "{\"cmd\":\"ping\",\"n\":1}");
    }
}

TEST(IPCRequest, FailuresAreNothing) {
    TempFolder dir;
    // No such file; a file that is not a socket.
    EXPECT_FALSE(IPC::request(dir / "absent.sock", json::object(), 1));
    const std::string plain = dir / "plain";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request.
    std::ofstream(plain) << "x";
    EXPECT_FALSE(IPC::request(plain, json::object(), 1));
    EXPECT_FALSE(IPC::request("", json::object(), 1));

    // An object that cannot be serialised is not sent at all.
    const std::string path = dir / "s.sock";
    // This handler accepts whatever reaches it, so an empty result for the next request has to
    // come from the client side.
    auto server = SocketServer::create(path, [](const json&, int32_t, SocketServer::Reply reply) {
        reply(json{{"ok", true}});
    });
    ASSERT_TRUE(server->start());
    // The byte \xc3 opens a two-byte UTF-8 sequence that is not finished, so the object has no
    // JSON text. The request after it shows that the server could be reached.
    EXPECT_FALSE(IPC::request(path, json{{"bad", std::string("\xc3")}}, 1));
    EXPECT_TRUE(IPC::request(path, json::object(), 1));
    server->stop();
}

TEST(IPCRequest, SilentServerEndsInTheTimeOut) {
    TempFolder dir;
    const std::string path = dir / "silent.sock";
    RawServer raw(path, "{\"ok\":true}\n", /*hold=*/true);
    // The held answer would be a valid reply, so the time-out of 0.2 s is what makes this fail.
    // The thread is released when raw is destroyed.
    EXPECT_FALSE(IPC::request(path, json::object(), 0.2));
}

}  // namespace
}  // namespace velko
