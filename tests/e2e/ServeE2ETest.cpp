// velko serve from outside: the API against the command's --json on one recorded
// machine, the access rules, and clients that misbehave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/Http.hpp"
#include "e2e/Process.hpp"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string machine = VELKO_FIXTURES "/linux/serve-desk";

// A server on a recorded machine, started and stopped by the test.
class Serve : public ::testing::Test {
protected:
    fs::path scratch = fs::temp_directory_path() /
                       ("velko-serve-e2e-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    int port = 0;
    std::unique_ptr<Process> server;

    void SetUp() override {
        fs::remove_all(scratch);
        fs::create_directories(scratch / "home");
        ::setenv("VELKO_PROC_ROOT", (machine + "/proc").c_str(), 1);
        ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/laptop-discharging/sys", 1);
        // No agent logs, no sign-in: the agents' parts read an empty home.
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch / "home/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch / "home/cache").c_str(), 1);
    }
    void TearDown() override {
        if (server) {
            server->signal(SIGTERM);
            server->wait(10s);
        }
        for (const char* v :
             {"VELKO_PROC_ROOT", "VELKO_SYS_ROOT", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::unsetenv(v);
        fs::remove_all(scratch);
    }

    // Starts velko serve and waits until it answers from its first sample.
    void start(std::vector<std::string> extra = {}) {
        port = freePort();
        std::vector<std::string> args{"serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                      "--db", (scratch / "history.sqlite").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server =
            std::make_unique<Process>(VELKO_BIN "/velko", args, (scratch / "serve.out").string(),
                                      (scratch / "serve.err").string());
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(eventually([&] { return sample() >= 1; }, 15s)) << log();
    }
    // The sample the server answers from; 0 before its first, -1 when it does not answer.
    int64_t sample(const std::string& extra = "") {
        Reply r = get(port, "/api/v1/status", extra, 2s);
        if (r.status != 200) return -1;
        auto it = r.headers.find("x-velko-sample");
        return it == r.headers.end() ? -1 : std::stoll(it->second);
    }
    std::string log() { return slurp((scratch / "serve.err").string()); }

    // The command's --json output, as text.
    std::string cli(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--json"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = run(VELKO_BIN "/velko", all, scratch.string(), 30s);
        EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
        return r.out;
    }
};

TEST_F(Serve, EveryEndpointAnswersTheCommandsJsonByteForByte) {
    // A history with rows in it: a short recording of the same machine.
    {
        Process rec(VELKO_BIN "/velko",
                    {"record", "--interval", "0.2", "--db", (scratch / "history.sqlite").string()},
                    (scratch / "rec.out").string(), (scratch / "rec.err").string());
        // Until it has written its first samples (the first tick only starts the rates).
        std::this_thread::sleep_for(3s);
        rec.signal(SIGTERM);
        ASSERT_EQ(rec.wait(10s), std::optional<int>(0)) << slurp((scratch / "rec.err").string());
    }
    start();
    struct Case {
        std::string target;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases{
        {"/api/v1/status", {"status"}},
        {"/api/v1/top", {"top"}},
        {"/api/v1/top?metric=memory&limit=1", {"top", "--metric", "memory", "--limit", "1"}},
        {"/api/v1/top?metric=cpu&limit=0", {"top", "--metric", "cpu", "--limit", "0"}},
        {"/api/v1/find?q=" + encode("python mem>1mb"), {"find", "python", "mem>1mb"}},
        {"/api/v1/find?q=" + encode("user:root"), {"find", "user:root"}},
        {"/api/v1/agents", {"agents"}},
        {"/api/v1/history/series?column=memory&range=hour",
         {"history", "series", "memory", "--range", "hour", "--db",
          (scratch / "history.sqlite").string()}},
        {"/api/v1/history/series?column=cpu",
         {"history", "series", "cpu", "--db", (scratch / "history.sqlite").string()}},
    };
    for (const auto& c : cases) {
        Reply before = get(port, c.target);
        const std::string expected = cli(c.command);
        Reply after = get(port, c.target);
        ASSERT_EQ(before.status, 200) << c.target << before.body;
        EXPECT_EQ(before.headers["content-type"], "application/json; charset=utf-8");
        // The server records as it runs: a minute written out between the two
        // requests may change the history, so the command must match one of them.
        EXPECT_THAT(expected, ::testing::AnyOf(before.body, after.body)) << c.target;
        EXPECT_FALSE(json::parse(expected).empty() && c.target.find("history") != std::string::npos)
            << "the recording left no history to compare";
    }
}

TEST_F(Serve, RefusesAListenBeyondLoopbackWithoutAToken) {
    auto r = run(VELKO_BIN "/velko", {"serve", "--listen", "0.0.0.0:" + std::to_string(freePort())},
                 scratch.string());
    EXPECT_EQ(r.status, std::optional<int>(2));
    EXPECT_THAT(r.err, ::testing::HasSubstr("--token-file"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("--insecure-listen"));

    const std::vector<std::pair<std::string, std::string>> badTokens{
        {"", "is empty"},
        {"short\n", "shorter than 16"},
        {"has a blank in it somewhere", "blanks"}};
    for (const auto& [content, reason] : badTokens) {
        std::ofstream(scratch / "token") << content;
        auto t = run(VELKO_BIN "/velko",
                     {"serve", "--listen", "127.0.0.1:" + std::to_string(freePort()),
                      "--token-file", (scratch / "token").string()},
                     scratch.string());
        EXPECT_EQ(t.status, std::optional<int>(2)) << content;
        EXPECT_THAT(t.err, ::testing::HasSubstr(reason)) << content;
    }
    auto missing =
        run(VELKO_BIN "/velko", {"serve", "--token-file", (scratch / "nothing-here").string()},
            scratch.string());
    EXPECT_EQ(missing.status, std::optional<int>(2));
    EXPECT_THAT(missing.err, ::testing::HasSubstr("cannot read the token file"));
}

TEST_F(Serve, ATokenIsRequiredOnEveryPathAndAWrongOneGets401) {
    const std::string token = "correct-horse-battery-staple-42";
    {
        std::ofstream out(scratch / "token");
        out << token << "\n";
    }
    fs::permissions(scratch / "token", fs::perms::owner_read | fs::perms::owner_write);
    port = freePort();
    server = std::make_unique<Process>(
        VELKO_BIN "/velko",
        std::vector<std::string>{"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--db",
                                 (scratch / "history.sqlite").string(), "--token-file",
                                 (scratch / "token").string()},
        (scratch / "serve.out").string(), (scratch / "serve.err").string());
    const std::string good = "Authorization: Bearer " + token + "\r\n";
    ASSERT_TRUE(eventually([&] { return sample(good) >= 1; }, 15s)) << log();
    for (const char* target : {"/", "/metrics", "/api/v1/status", "/api/v1/agents", "/app.js"}) {
        EXPECT_EQ(get(port, target).status, 401) << target;
        EXPECT_EQ(get(port, target, "Authorization: Bearer " + token + "x\r\n").status, 401)
            << target;
        EXPECT_EQ(get(port, target, "Authorization: Bearer " + token.substr(1) + "\r\n").status,
                  401)
            << target;
        EXPECT_EQ(get(port, target, good).status, 200) << target;
    }
    Reply refused = get(port, "/");
    EXPECT_THAT(refused.headers["www-authenticate"], ::testing::HasSubstr("Basic"));
    // A browser asks for the token and sends it as a password.
    EXPECT_EQ(get(port, "/",
                  "Authorization: Basic dmVsa286Y29ycmVjdC1ob3JzZS1iYXR0ZXJ5LXN0YXBsZS00Mg==\r\n")
                  .status,
              200);
}

TEST_F(Serve, IsReadOnlyAndServesNothingButItsOwnPaths) {
    start();
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        int s = connectTo(port);
        sendAll(s, std::string(method) +
                       " /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: "
                       "close\r\n\r\n{}");
        Reply r = parseReply(readAll(s, 5s));
        ::close(s);
        EXPECT_EQ(r.status, 405) << method;
    }
    for (const char* target :
         {"/web/", "/../CMakeLists.txt", "/%2e%2e/%2e%2e/etc/passwd", "/api/v1/", "/index.html",
          "/api/v1/quit?name=x", "/metrics/../../etc"})
        EXPECT_EQ(get(port, target).status, 404) << target;
    Reply page = get(port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.headers["content-security-policy"], ::testing::HasSubstr("script-src 'self'"));
    EXPECT_THAT(page.headers["content-security-policy"],
                ::testing::HasSubstr("default-src 'none'"));
    EXPECT_THAT(page.body, ::testing::Not(::testing::HasSubstr("http://")));
    EXPECT_THAT(page.body, ::testing::Not(::testing::HasSubstr("https://")));
}

TEST_F(Serve, MalformedRequestsAndFiltersAreRefusedWithTheReason) {
    start();
    struct Case {
        std::string target;
        int status;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"/api/v1/find?q=" + encode("cpu>lots"), 400, "not a number"},
        {"/api/v1/find", 400, "the filter is missing"},
        {"/api/v1/find?q=%FF%FE", 400, "not UTF-8"},
        {"/api/v1/top?metric=bogus", 400, "unknown metric"},
        {"/api/v1/top?limit=-3", 400, "the limit must be"},
        {"/api/v1/history/series?column=cpu%3Bdrop%20table%20system", 400, "unknown column"},
        {"/api/v1/history/series?column=cpu&range=forever", 400, "unknown range"},
    };
    for (const auto& c : cases) {
        Reply r = get(port, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        auto doc = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << c.target << r.body;
        EXPECT_THAT(doc.value("error", ""), ::testing::HasSubstr(c.reason)) << c.target;
    }
    // Broken request lines and oversized heads: refused or closed, never answered as
    // if they were requests.
    const std::vector<std::string> broken{
        "GARBAGE\r\n\r\n",
        "GET /api/v1/status HTTP/9.9 extra\r\n\r\n",
        "GET " + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n",
    };
    for (const auto& request : broken) {
        int s = connectTo(port);
        sendAll(s, request);
        Reply r = parseReply(readAll(s, 8s));
        ::close(s);
        EXPECT_TRUE(r.status == 0 || r.status >= 400)
            << request.substr(0, 60) << " got " << r.status;
    }
    std::string many = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 100; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    int s = connectTo(port);
    sendAll(s, many + "\r\n");
    EXPECT_EQ(parseReply(readAll(s, 5s)).status, 431);
    ::close(s);
    EXPECT_EQ(get(port, "/api/v1/status").status, 200) << "the server went away";
}

TEST_F(Serve, SlowAndIdleClientsAreCutOffWhileOthersAndTheSamplerCarryOn) {
    start({"--interval", "0.5"});
    // Raise the descriptor limit for a thousand sockets of our own.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lim);

    // A slow client: one header byte every 300 ms, never finishing.
    int slow = connectTo(port, "127.0.0.3");
    ASSERT_GE(slow, 0);
    sendAll(slow, "GET /api/v1/status HTTP/1.1\r\n");
    std::atomic<bool> slowCut{false};
    std::thread drip([&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (!sendAll(slow, "X")) {
                slowCut = true;
                return;
            }
            // Anything from the server (an error reply or the close) means it gave up on us.
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 300) > 0) {
                slowCut = true;
                return;
            }
        }
    });

    // A thousand idle connections from another loopback address.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int c = connectTo(port, "127.0.0.2");
        if (c >= 0) idle.push_back(c);
    }
    EXPECT_GT(idle.size(), 900u);

    // Meanwhile an ordinary client is answered at once, and the sampler goes on.
    const int64_t first = sample();
    ASSERT_GE(first, 1) << log();
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        Reply r = get(port, "/metrics", "", 5s);
        EXPECT_EQ(r.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    EXPECT_TRUE(eventually([&] { return sample() >= first + 2; }, 5s)) << "the sampler stalled";

    // The idle ones are refused at once or closed by the server within its limits.
    size_t closed = 0;
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::vector<bool> done(idle.size(), false);
    while (closed < idle.size() && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < idle.size(); ++i) {
            if (done[i]) continue;
            pollfd p{idle[i], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buf[512];
                ssize_t n;
                while ((n = ::recv(idle[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    done[i] = true;
                    ++closed;
                }
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(closed, idle.size()) << "idle connections the server kept open";
    for (int c : idle) ::close(c);
    drip.join();
    EXPECT_TRUE(slowCut.load()) << "a client dripping its headers was never cut off";
    ::close(slow);
    EXPECT_EQ(get(port, "/api/v1/status").status, 200);
}

TEST_F(Serve, StopsCleanlyOnSigtermWithOneLogLinePerStartAndStop) {
    start();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(10s), std::optional<int>(0));
    const std::string err = log();
    EXPECT_THAT(err, ::testing::HasSubstr("velko serve: started: listening on http://127.0.0.1:" +
                                          std::to_string(port)));
    EXPECT_THAT(err, ::testing::HasSubstr("velko serve: stopped on SIGTERM"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    server.reset();

    // A port already taken: one error line and exit status 1.
    const int busy = freePort();
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    auto r = run(VELKO_BIN "/velko",
                 {"serve", "--listen", "127.0.0.1:" + std::to_string(busy), "--db",
                  (scratch / "h2.sqlite").string()},
                 scratch.string());
    ::close(s);
    EXPECT_EQ(r.status, std::optional<int>(1));
    EXPECT_THAT(r.err, ::testing::HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(busy)));
}

}  // namespace
}  // namespace velko::e2e
