// The velko command as an ordinary user (nobody) beside a running helper: what the
// kernel keeps from ordinary users comes from the helper, and what is world-readable
// is read directly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string helperBin = std::string(VELKO_BIN) + "/velko-helper";
const std::string velkoBin = std::string(VELKO_BIN) + "/velko";

class Unprivileged : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
        std::string pattern = (fs::temp_directory_path() / "velko-nobody-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        socket = dir + "/helper.sock";
    }
    void TearDown() override {
        helper.reset();
        ::unsetenv("VELKO_SYS_ROOT");
        ::unsetenv("VELKO_HELPER_SOCKET");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void startHelper() {
        std::ofstream(dir + "/allowed") << fs::canonical(velkoBin).string() << "\n";
        helper = std::make_unique<e2e::Process>(
            helperBin,
            std::vector<std::string>{"--socket", socket, "--allowed", dir + "/allowed",
                                     "--charge-file", dir + "/charge.json"},
            dir + "/helper.out", dir + "/helper.err");
        ASSERT_TRUE(helper->started());
        ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); }))
            << e2e::slurp(dir + "/helper.err");
    }

    // velko as nobody, with the helper's socket named.
    e2e::Outcome asNobody(std::vector<std::string> args) {
        ::setenv("VELKO_HELPER_SOCKET", socket.c_str(), 1);
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", velkoBin};
        all.insert(all.end(), args.begin(), args.end());
        return e2e::run("/usr/bin/setpriv", all, dir, 30s);
    }

    std::string dir, socket;
    std::unique_ptr<e2e::Process> helper;
};

TEST_F(Unprivileged, CpuPowerComesFromTheHelperWhenTheCountersAreRootOnly) {
    // A RAPL tree whose counters only root may read, as on current kernels.
    const fs::path sys = dir + "/sys";
    fs::copy(std::string(VELKO_FIXTURES) + "/linux/rapl-intel-laptop/sys", sys,
             fs::copy_options::recursive);
    std::vector<fs::path> counters;
    for (const auto& entry : fs::recursive_directory_iterator(sys))
        if (entry.path().filename() == "energy_uj") {
            fs::permissions(entry.path(), fs::perms::owner_read);
            counters.push_back(entry.path());
        }
    ASSERT_FALSE(counters.empty());
    ::setenv("VELKO_SYS_ROOT", sys.c_str(), 1);

    // The counters move: 0.2 J every 10 ms on every zone. Each file is replaced whole (and
    // root-only again), so that no reader ever sees one half written.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        std::vector<uint64_t> base;
        for (const auto& path : counters) {
            std::ifstream in(path);
            uint64_t v = 0;
            in >> v;
            base.push_back(v);
        }
        uint64_t added = 0;
        while (!stop) {
            std::this_thread::sleep_for(10ms);
            added += 200000;
            for (size_t i = 0; i < counters.size(); ++i) {
                const fs::path next = counters[i].string() + ".next";
                std::ofstream(next, std::ios::trunc) << base[i] + added << "\n";
                fs::permissions(next, fs::perms::owner_read);
                fs::rename(next, counters[i]);
            }
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, ticker};

    // Without the helper an ordinary user has no power figures.
    auto before = asNobody({"status"});
    ASSERT_EQ(before.status, std::optional<int>(0)) << before.err;
    EXPECT_NE(before.out.find("not available"), std::string::npos) << before.out;

    startHelper();
    auto text = asNobody({"status"});
    ASSERT_EQ(text.status, std::optional<int>(0)) << text.err;
    auto line = text.out.substr(text.out.find("\nPower") + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_EQ(line.find("not available"), std::string::npos) << line;
    // Moving counters give a figure; its size depends on how often the ticker ran on a loaded
    // machine, and a ticker that did not run at all in the short rate window is asked again.
    double cpuW = 0;
    std::string out;
    for (int attempt = 0; attempt < 3 && cpuW <= 0; ++attempt) {
        auto status = asNobody({"--json", "status"});
        ASSERT_EQ(status.status, std::optional<int>(0)) << status.err;
        out = status.out;
        cpuW = json::parse(out)["power"]["cpu_w"].get<double>();
    }
    EXPECT_GT(cpuW, 0) << out;
}

// A loopback listener of this (root) process, which nobody may not look into.
struct RootListener {
    int fd = -1;
    int port = 0;
    RootListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by velko
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~RootListener() {
        if (fd >= 0) ::close(fd);
    }
};

const json* portEntry(const json& owners, int port) {
    for (const auto& o : owners)
        if (o["port"]["port"] == port) return &o;
    return nullptr;
}

TEST_F(Unprivileged, PortsListsEveryListenerAndTheHelperNamesTheHolder) {
    RootListener listener;
    ASSERT_GT(listener.port, 0);

    // Without the helper the listener is there, its holder marked as unreadable.
    auto alone = asNobody({"--json", "ports"});
    ASSERT_EQ(alone.status, std::optional<int>(0)) << alone.err;
    const json before = json::parse(alone.out);
    const json* entry = portEntry(before, listener.port);
    ASSERT_NE(entry, nullptr) << alone.out;
    EXPECT_EQ((*entry)["port"]["ownerKnown"], false);
    auto text = asNobody({"ports"});
    ASSERT_EQ(text.status, std::optional<int>(0)) << text.err;
    EXPECT_NE(text.out.find(std::to_string(listener.port)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not readable without the helper"), std::string::npos) << text.out;

    // With the helper running, it names this process.
    startHelper();
    auto helped = asNobody({"--json", "ports"});
    ASSERT_EQ(helped.status, std::optional<int>(0)) << helped.err;
    const json after = json::parse(helped.out);
    entry = portEntry(after, listener.port);
    ASSERT_NE(entry, nullptr) << helped.out;
    EXPECT_EQ((*entry)["port"]["ownerKnown"], true);
    EXPECT_EQ((*entry)["port"]["pid"], ::getpid());
}

}  // namespace
}  // namespace velko
