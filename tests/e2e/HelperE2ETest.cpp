// The real velko-helper on a temporary socket and allow-list, driven over its socket
// by this test process (and by the velko command).

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.hpp"
#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks what a client sees of the helper: replies, refusals, log text, exit codes and the socket
// file. The fixture gives a test its own directory, writes the allow-list there, launches the
// helper and waits for the socket path to appear before anything connects. Requests then go
// through IPC::request, through exchangeRaw when the exact bytes matter, or through the velko
// binary, whose own path must then be the listed one. Teardown stops the helper before deleting
// the directory it works in.
const std::string helperBin = std::string(VELKO_BIN) + "/velko-helper";
const std::string velkoBin = std::string(VELKO_BIN) + "/velko";
// The version also appears as a literal in the raw replies and the velko output expected below, so
// a change must reach those too.
const json pong = {{"ok", true}, {"version", 2}};
const json notAllowed = {{"ok", false}, {"error", "Not allowed"}};
const json unknown = {{"ok", false}, {"error", "Unknown command"}};

// Resolves the /proc link to this test binary's real path; listing that path makes the test
// process itself an allowed client.
std::string ownExecutable() { return fs::canonical("/proc/self/exe").string(); }

// Raw bytes to the socket, optionally a half-close, then everything until the close.
std::string exchangeRaw(const std::string& path, const std::string& bytes, bool halfClose) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        // Distinct from the empty string, which tells callers that the connection was made but no
        // bytes came back.
        return "<connect failed>";
    }
    // Bounds each recv, so a silent helper can't hang the test. A time-out gives -1 and ends the
    // loop below, as a close does with 0.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The helper sees end of input, while this side can still read the reply.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return all;
}

class HelperE2E : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the real path.
        std::string pattern = (fs::temp_directory_path() / "velko-helper-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        socket = dir + "/helper.sock";
        allowed = dir + "/helper-allowed";
    }
    void TearDown() override {
        helper.reset();  // kills a helper a test left running
        // With an error_code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Starts the helper with `allowedLines` as its allow-list and waits for its socket.
    void startHelper(const std::string& allowedLines) {
        // The temporary stream is destroyed at the end of this statement, so the list is flushed
        // and closed before the helper starts.
        std::ofstream(allowed) << allowedLines;
        startHelperWith(
            {"--socket", socket, "--allowed", allowed, "--charge-file", dir + "/charge.json"});
        ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); })) << log();
    }
    void startHelperWith(const std::vector<std::string>& args) {
        helper = std::make_unique<e2e::Process>(helperBin, args, dir + "/helper.out",
                                                dir + "/helper.err");
        // A failed ASSERT returns only from the function it stands in, which must therefore return
        // void.
        ASSERT_TRUE(helper->started());
    }
    std::string log() const { return e2e::slurp(dir + "/helper.err"); }
    std::optional<json> ask(const json& request, double timeout = 5) const {
        return IPC::request(socket, request, timeout);
    }

    std::string dir, socket, allowed;
    std::unique_ptr<e2e::Process> helper;
};

TEST_F(HelperE2E, ListedClientIsAnsweredByTheCommandTable) {
    // Blank lines, leading spaces and a trailing tab must all be stripped: the log line expected
    // below holds just the bare path.
    startHelper("\n  " + ownExecutable() + "\t\n\n");
    EXPECT_EQ(ask({{"cmd", "ping"}}), pong);
    // Command names are case-sensitive, and an object without "cmd" still gets an error reply
    // rather than a silent close.
    EXPECT_EQ(ask({{"cmd", "PING"}}), unknown);
    EXPECT_EQ(ask({{"nocmd", true}}), unknown);

    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);  // anyone may connect; the allow-list decides
    // The line follows the socket's creation, so a reply can come first.
    const std::string listening = "[velko-helper] listening; allowed: " + ownExecutable() + "\n";
    // Comparing the whole log also proves that nothing else was written to stderr.
    EXPECT_TRUE(e2e::eventually([&] { return log() == listening; })) << log();
}

TEST_F(HelperE2E, UnlistedClientIsRefusedEvenForPing) {
    startHelper("/usr/bin/true\n");
    EXPECT_EQ(ask({{"cmd", "ping"}}), notAllowed);
    EXPECT_EQ(ask({{"cmd", "usage"}, {"pids", {::getpid()}}}), notAllowed);
}

TEST_F(HelperE2E, MissingAllowListRefusesEveryone) {
    // startHelper would create the list, so this test launches directly and has to wait for the
    // socket itself.
    startHelperWith({"--socket", socket, "--allowed", dir + "/absent"});
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); }));
    EXPECT_EQ(ask({{"cmd", "ping"}}), notAllowed);
    EXPECT_TRUE(e2e::eventually([&] { return log() == "[velko-helper] listening; allowed: \n"; }))
        << log();
}

TEST_F(HelperE2E, UsageOfTheClientsOwnProcess) {
    startHelper(ownExecutable() + "\n");
    // 2147483648 is 2^31, one more than a signed 32-bit pid can hold. It is left out without
    // failing the request, so one entry remains.
    const auto reply = ask({{"cmd", "usage"}, {"pids", {::getpid(), 2147483648LL}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    ASSERT_EQ((*reply)["usage"].size(), 1u) << *reply;
    const json& entry = (*reply)["usage"][0];
    EXPECT_EQ(entry["pid"], ::getpid());
    // The parser stores non-negative integers as unsigned, so a negative or fractional value fails
    // here.
    for (const char* key : {"cpu", "mem", "energy", "dr", "dw", "wk"})
        EXPECT_TRUE(entry[key].is_number_unsigned()) << key << " in " << entry;
    EXPECT_GT(entry["mem"].get<uint64_t>(), 0u);
    EXPECT_GE(entry["th"].get<int64_t>(), 1);
    // Eight is pid, the six keys in the loop, and th; a new field must be added here as well.
    EXPECT_EQ(entry.size(), 8u) << entry;

    json many = json::array();
    // The same pid 6000 times yields 5000 entries: repeats are not merged, and the excess is cut
    // off rather than refused.
    for (int i = 0; i < 6000; ++i) many.push_back(::getpid());
    const auto big = ask({{"cmd", "usage"}, {"pids", many}}, 20);
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["usage"].size(), 5000u);
}

TEST_F(HelperE2E, MalformedRequestsAreDroppedWithoutAReply) {
    startHelper(ownExecutable() + "\n");
    // An empty line, an array, cut-off JSON and a bare string: valid JSON that isn't an object is
    // dropped too.
    for (const char* bad : {"\n", "[1,2]\n", "{\"cmd\":\n", "\"ping\"\n"})
        EXPECT_EQ(exchangeRaw(socket, bad, false), "") << bad;
    // A request with no line feed, then a half-close, is answered.
    EXPECT_EQ(exchangeRaw(socket, "{\"cmd\":\"ping\"}", true), "{\"ok\":true,\"version\":2}\n");
    // Bytes after the line feed are ignored.
    EXPECT_EQ(exchangeRaw(socket, "{\"cmd\":\"ping\"}\n[garbage", false),
              "{\"ok\":true,\"version\":2}\n");
    // A zero wait only polls; nullopt means the process hasn't exited.
    EXPECT_EQ(helper->wait(std::chrono::milliseconds(0)), std::nullopt);  // still serving
}

TEST_F(HelperE2E, SixtyFourClientsAtOnceAreAllAnswered) {
    startHelper(ownExecutable() + "\n");
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing reallocates. The results are read only after the joins.
    std::vector<std::optional<json>> replies(64);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] {
            // Odd indexes ping and even ones ask for usage, so a reply delivered to the wrong
            // client would show up below.
            replies[i] =
                // A generous time-out: on a loaded machine the 64 wait their turn in the backlog.
                i % 2 ? ask({{"cmd", "ping"}}, 30)
                      : ask({{"cmd", "usage"}, {"pids", {::getpid()}}}, 30);
        });
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(replies[i]) << i;
        if (i % 2)
            EXPECT_EQ(*replies[i], pong) << i;
        else
            EXPECT_EQ((*replies[i])["usage"][0]["pid"], ::getpid()) << i;
    }
}

TEST_F(HelperE2E, SigtermRemovesTheSocketAndExitsZero) {
    startHelper(ownExecutable() + "\n");
    EXPECT_EQ(ask({{"cmd", "ping"}}), pong);
    helper->signal(SIGTERM);
    // Waiting for the exit comes first; the socket could still be there while the helper is
    // shutting down.
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(HelperE2E, SigtermAskedForDuringStartUpIsCarriedOut) {
    // The helper starts with SIGTERM held (as a parent can leave it) and already pending,
    // so it is there before the helper's handler is: it must still stop cleanly.
    std::ofstream(allowed) << ownExecutable() << "\n";
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked signal mask is inherited through fork and exec, so the SIGTERM sent below stays
    // pending instead of killing the helper by default.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    startHelperWith(
        {"--socket", socket, "--allowed", allowed, "--charge-file", dir + "/charge.json"});
    helper->signal(SIGTERM);
    // Restores this process's mask only; the helper already has its own copy.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(helper->wait(std::chrono::seconds(10)), 0) << log();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(HelperE2E, UnbindableSocketExitsOneAfterLogging) {
    std::ofstream(allowed) << ownExecutable() << "\n";
    // The parent folder doesn't exist, so the bind fails whatever user runs the test.
    const auto outcome =
        e2e::run(helperBin, {"--socket", dir + "/no/such/folder.sock", "--allowed", allowed}, dir);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "[velko-helper] couldn't open socket\n");
}

TEST_F(HelperE2E, BadUsageExitsTwo) {
    // Unknown flags and a flag missing its value both give 2, which keeps usage errors apart from
    // the runtime failure's 1.
    EXPECT_EQ(e2e::run(helperBin, {"--no-such-flag"}, dir).status, 2);
    EXPECT_EQ(e2e::run(helperBin, {"--socket"}, dir).status, 2);
}

TEST_F(HelperE2E, VelkoHelperPing) {
    // Not running: no socket at the path.
    auto absent = e2e::run(velkoBin, {"helper", "ping", "--socket", socket}, dir);
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "Helper not running\n");

    // The client is now the velko process, so its resolved path is listed instead of this test's.
    startHelper(fs::canonical(velkoBin).string() + "\n");
    auto running = e2e::run(velkoBin, {"helper", "ping", "--socket", socket}, dir);
    EXPECT_EQ(running.status, 0) << running.err;
    EXPECT_EQ(running.out, "velko-helper 2\n");
    auto asJson = e2e::run(velkoBin, {"--json", "helper", "ping", "--socket", socket}, dir);
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    // With --json the output is the bare version number, not the helper's whole reply.
    EXPECT_EQ(json::parse(asJson.out), 2);
}

TEST_F(HelperE2E, VelkoHelperPingWhenNotAllowed) {
    startHelper("/usr/bin/true\n");
    auto refused = e2e::run(velkoBin, {"helper", "ping", "--socket", socket}, dir);
    EXPECT_EQ(refused.status, 1);
    // The helper's error text reaches stderr unchanged, with status 1 as when no helper runs, so
    // only the message tells the two apart.
    EXPECT_EQ(refused.err, "Not allowed\n");
}

}  // namespace
}  // namespace velko
