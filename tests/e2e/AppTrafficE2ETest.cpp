// velko record while two programs move a known number of bytes over loopback TCP: the
// app they belong to gets those bytes in and out in the history, and `history top-apps
// --order-by net_in` ranks by them.
//
// The two ends run a copy of `cat` (one reads a pipe and writes the socket, the other
// reads the socket and writes /dev/null) that no package owns, so the traffic lands on an
// app of its own: the distribution's programs, /usr/bin/cat among them, go to the system
// group, which every other such process on the machine shares, and this test binary's
// app is shared by the tests running beside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string velkoBin = VELKO_BIN "/velko";
constexpr size_t payload = 20 * 1000 * 1000;

// The program at `path` (a copy of cat) with the given descriptors as its standard input
// and output.
pid_t spawnCat(const std::string& path, int in, int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

class AppTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-app-traffic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        for (pid_t pid : cats) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }

    fs::path dir;
    std::vector<int> fds;
    std::vector<pid_t> cats;
};

TEST_F(AppTraffic, HistoryRanksAppsByTheBytesTheyMoved) {
    // A connected loopback pair.
    const int listener = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int sending = keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(sending, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int receiving = keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(receiving, 0);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    keep(pipe[0]);
    const int feed = keep(pipe[1]);
    const int devNull = keep(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    const std::string cat = (dir / "traffic-cat").string();
    fs::copy_file("/bin/cat", cat);
    fs::permissions(cat, fs::perms::owner_all);
    const pid_t sender = spawnCat(cat, pipe[0], sending);
    ASSERT_GT(sender, 0);
    cats.push_back(sender);
    const pid_t receiver = spawnCat(cat, receiving, devNull);
    ASSERT_GT(receiver, 0);
    cats.push_back(receiver);
    // Only the cats hold the connection, the pipe's reading end and /dev/null from here on.
    for (int* fd : {&fds[1], &fds[2], &fds[3], &fds[5]}) {
        ::close(*fd);
        *fd = -1;
    }

    // The app the cats belong to, as the grouping names it.
    auto found = velko::e2e::run(velkoBin, {"--json", "find", "pid:" + std::to_string(receiver)},
                                 dir.string());
    ASSERT_EQ(found.status, std::optional<int>(0)) << found.err;
    const auto apps = nlohmann::json::parse(found.out);
    ASSERT_TRUE(apps.is_array() && apps.size() == 1) << found.out;
    const auto app = apps[0].at("name").get<std::string>();

    // The recorder ticks for a second before the bytes flow, over the two seconds they
    // take, and for four seconds after: on a busy machine the socket table is read only
    // every few ticks (at most 20, two seconds at this interval) and the bytes of a span
    // land in the ticks after it. The connection stays open all along.
    const std::string db = (dir / "history.sqlite").string();
    {
        velko::e2e::Process rec(velkoBin, {"record", "--interval", "0.1", "--db", db},
                                (dir / "out").string(), (dir / "err").string());
        ASSERT_TRUE(rec.started());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::string chunk(payload / 100, 'x');
        for (int i = 0; i < 100; ++i) {
            size_t done = 0;
            while (done < chunk.size()) {
                const ssize_t n = ::write(feed, chunk.data() + done, chunk.size() - done);
                ASSERT_GT(n, 0);
                done += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::seconds(4));
        rec.signal(SIGTERM);
        ASSERT_EQ(rec.wait(std::chrono::seconds(10)), std::optional<int>(0))
            << velko::e2e::slurp((dir / "err").string());
    }

    auto r = velko::e2e::run(
        velkoBin,
        {"--json", "history", "top-apps", "--order-by", "net_in", "--limit", "1000", "--db", db},
        dir.string());
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_TRUE(rows.is_array()) << r.out;
    const nlohmann::json* ours = nullptr;
    double previous = rows.empty() ? 0 : rows.front().at("netIn").get<double>();
    for (const auto& row : rows) {
        const double in = row.at("netIn").get<double>();
        EXPECT_GE(in, 0) << row.dump();
        EXPECT_GE(row.at("netOut").get<double>(), 0) << row.dump();
        EXPECT_LE(in, previous) << "not ranked by bytes in: " << row.dump();
        previous = in;
        if (row.at("app") == app) ours = &row;
    }
    ASSERT_NE(ours, nullptr) << "no row for " << app << " in " << r.out;
    // Both ends are in the app: what one sent the other received (sent counts what the
    // peer acknowledged; the connection's opening and closing are not in the payload).
    // Where the table was read at every tick, each is the payload (seen: 19.999 MB of 20);
    // where it was read every few ticks, a span's bytes are spread over the next span,
    // so a change of pace between two reads stretches or shrinks them, alike for both.
    const double in = ours->at("netIn").get<double>(), out = ours->at("netOut").get<double>();
    EXPECT_GT(in, 0) << ours->dump();
    EXPECT_NEAR(out, in, in * 0.05) << ours->dump();
}

}  // namespace
