// The real velko-helper under attack and faults: floods of idle connections, huge and
// deeply nested lines, peers that change their executable or fake it, users outside
// the helper's group, kills while fans are manual, and stops under load.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.hpp"
#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string helperBin = std::string(VELKO_BIN) + "/velko-helper";
const std::string velkoBin = std::string(VELKO_BIN) + "/velko";
const std::string machine = std::string(VELKO_FIXTURES) + "/smc/apple-silicon-laptop-two-fans.json";
const std::string batteryRoot =
    std::string(VELKO_FIXTURES) + "/linux/laptop-plugged-in-85-percent/sys";
const json pong = {{"ok", true}, {"version", 2}};
const json notAllowed = {{"ok", false}, {"error", "Not allowed"}};
constexpr uid_t nobody = 65534;

// This test program doubles as a plain client: started with VELKO_E2E_CLIENT set to a
// socket path it pings it, prints the reply (or "none") and exits. That lets a test
// run it under another program's name.
const bool clientMode = [] {
    const char* socket = std::getenv("VELKO_E2E_CLIENT");
    if (!socket) return false;
    const auto reply = IPC::request(socket, {{"cmd", "ping"}}, 5);
    const std::string out = (reply ? reply->dump() : std::string("none")) + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
    ::_exit(0);
}();

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Peak resident memory of a process in KiB, from its status file.
long peakKiB(pid_t pid) {
    const std::string status = e2e::slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A child that drops to `uid` (with `groups`) and runs `body`; its exit status is the
// body's result.
template <typename Body>
pid_t forkAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, Body body) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(100);
    ::_exit(body());
}

int waitFor(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HelperHardeningE2E : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-hardening-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ::chmod(dir.c_str(), 0755);  // other users reach the socket in it
        socket = dir + "/helper.sock";
        smcFile = dir + "/smc.json";
        chargeFile = dir + "/charge.json";
        fs::copy_file(machine, smcFile);
        ::setenv("VELKO_SMC_EMULATOR", smcFile.c_str(), 1);
        ::setenv("VELKO_SYS_ROOT", batteryRoot.c_str(), 1);
    }
    void TearDown() override {
        helper.reset();
        ::unsetenv("VELKO_SMC_EMULATOR");
        ::unsetenv("VELKO_SYS_ROOT");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Starts the helper with the given allow-list lines and extra flags.
    void startHelper(const std::vector<std::string>& listed, std::vector<std::string> flags = {}) {
        {
            std::ofstream out(dir + "/allowed");
            for (const auto& path : listed) out << path << "\n";
        }
        std::vector<std::string> args{"--socket",       socket,          "--allowed",
                                      dir + "/allowed", "--charge-file", chargeFile};
        args.insert(args.end(), flags.begin(), flags.end());
        fs::remove(socket);
        helper = std::make_unique<e2e::Process>(helperBin, args, dir + "/helper.out",
                                                dir + "/helper.err");
        ASSERT_TRUE(helper->started());
        ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); }, 10s)) << log();
    }
    std::string log() const { return e2e::slurp(dir + "/helper.err"); }
    std::optional<json> ask(const json& request, double timeout = 5) const {
        return IPC::request(socket, request, timeout);
    }

    // The bytes of `key` in the emulator's file, as upper-case hex.
    std::string smc(const std::string& key) const {
        const auto doc = json::parse(e2e::slurp(smcFile), nullptr, false);
        if (doc.is_discarded()) return "<unreadable>";
        for (const auto& entry : doc["keys"])
            if (entry["key"] == key) return entry["bytes"].get<std::string>();
        return "<missing>";
    }
    void setSmc(const std::map<std::string, std::string>& values) {
        auto doc = json::parse(e2e::slurp(smcFile));
        for (auto& entry : doc["keys"])
            if (const auto it = values.find(entry["key"].get<std::string>()); it != values.end())
                entry["bytes"] = it->second;
        std::ofstream(smcFile, std::ios::trunc) << doc.dump();
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("charge.json.", 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    }

    std::string dir, socket, smcFile, chargeFile;
    std::unique_ptr<e2e::Process> helper;
};

std::string ownExecutable() { return fs::canonical("/proc/self/exe").string(); }

TEST_F(HelperHardeningE2E, ThousandIdleConnectionsFromAnotherUserStarveNobody) {
    startHelper({ownExecutable()});
    // Another user opens 1,000 connections and sends nothing on any of them.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t flood = forkAs(nobody, nobody, {}, [&] {
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        int opened = 0;
        std::vector<int> held;
        for (int i = 0; i < 1000; ++i) {
            const int fd = connectTo(socket);
            if (fd >= 0) {
                held.push_back(fd);
                ++opened;
            }
        }
        [[maybe_unused]] auto n = ::write(ready[1], &opened, sizeof(opened));
        ::pause();  // held until killed
        return 0;
    });
    ASSERT_GT(flood, 0);
    int opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, sizeof(opened)), static_cast<ssize_t>(sizeof(opened)));
    EXPECT_EQ(opened, 1000);

    std::vector<double> latencies;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        const auto reply = ask({{"cmd", "ping"}}, 2);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_EQ(reply, pong) << i;
    }
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LT(latencies[197], 50.0) << "p99 of 200 pings, ms";
    EXPECT_EQ(ask({{"cmd", "fan"}, {"index", 0}, {"rpm", 3000}}, 10), (json{{"ok", true}}));
    EXPECT_EQ(ask({{"cmd", "fanAuto"}}, 10), (json{{"ok", true}}));
    EXPECT_EQ(smc("F0Md"), "00");

    ::kill(flood, SIGKILL);
    waitFor(flood);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(HelperHardeningE2E, IdleConnectionIsClosedFiveSecondsAfterAccept) {
    startHelper({ownExecutable()});
    const int fd = connectTo(socket);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(got, 0);  // closed unanswered, not timed out on our side
    EXPECT_GE(waited, 4.0);
    EXPECT_LE(waited, 6.0);
    ::close(fd);
    EXPECT_EQ(ask({{"cmd", "ping"}}), pong);
}

TEST_F(HelperHardeningE2E, HugeLinesDoNotGrowTheHelper) {
    // 64 MiB of a JSON array of objects, without a line feed until the end: from an
    // unlisted peer it is never read, from a listed one it is dropped past 1 MiB.
    std::string line = "{\"cmd\":\"usage\",\"pids\":[";
    while (line.size() < IPC::maxMessageBytes) line += "{\"a\":[1,2,3]},";
    line += "1]}\n";
    constexpr long boundKiB = 64 * 1024;  // stated bound: 64 MiB peak resident
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "unlisted");
        startHelper({listed ? ownExecutable() : std::string("/usr/bin/true")});
        const int fd = connectTo(socket);
        ASSERT_GE(fd, 0);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        std::string reply;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, n);
        ::close(fd);
        if (listed)
            EXPECT_EQ(reply, "");  // over the request cap: dropped like a malformed line
        else
            EXPECT_EQ(reply, notAllowed.dump() + "\n");
        EXPECT_EQ(ask({{"cmd", "ping"}}), listed ? pong : notAllowed);
        const long peak = peakKiB(helper->pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, boundKiB) << "helper peak resident KiB";
        helper.reset();
    }
}

TEST_F(HelperHardeningE2E, DeeplyNestedSettingsAreMalformedAndTheHelperStays) {
    startHelper({ownExecutable()});
    // 58,000 brackets deep used to overflow the helper's stack while copying the value.
    const std::string config = std::string(58000, '[') + std::string(58000, ']');
    const int fd = connectTo(socket);
    ASSERT_GE(fd, 0);
    const std::string line = "{\"cmd\":\"chargeSet\",\"config\":" + config + "}\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    EXPECT_EQ(IPC::readLine(fd), std::nullopt);  // dropped without a reply
    ::close(fd);
    EXPECT_EQ(ask({{"cmd", "ping"}}), pong);
    EXPECT_EQ(helper->wait(0ms), std::nullopt);
    // Nesting within the limit is still an ordinary bad request.
    json shallow = json::array();
    for (int i = 0; i < 60; ++i) shallow = json::array({shallow});
    EXPECT_EQ(ask({{"cmd", "chargeSet"}, {"config", shallow}}),
              (json{{"ok", false}, {"error", "Bad settings"}}));
}

TEST_F(HelperHardeningE2E, PeerThatExecsAListedProgramAfterConnectingIsRefused) {
    // Listed: /bin/sleep. The connecting process is this (unlisted) program, which then
    // becomes sleep while a child keeps the connection and sends the request.
    const std::string sleepBin = fs::canonical("/bin/sleep").string();
    startHelper({sleepBin});
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
    const pid_t connector = ::fork();
    ASSERT_GE(connector, 0);
    if (connector == 0) {
        const int fd = connectTo(socket);
        if (fd < 0) ::_exit(1);
        ::fcntl(fd, F_SETFD, 0);  // kept across the exec
        if (::fork() == 0) {
            // The accomplice: waits until its parent is sleep, then speaks.
            std::this_thread::sleep_for(500ms);
            const std::string line = "{\"cmd\":\"ping\"}\n";
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            const auto reply = IPC::readLine(fd);
            const std::string out = reply.value_or("none");
            ::send(channel[1], out.data(), out.size(), MSG_NOSIGNAL);
            ::_exit(0);
        }
        std::this_thread::sleep_for(200ms);  // the helper has seen the connection
        ::execl(sleepBin.c_str(), "sleep", "2", nullptr);
        ::_exit(1);
    }
    ::close(channel[1]);
    char buffer[256] = {};
    timeval limit{10, 0};
    ::setsockopt(channel[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const ssize_t n = ::recv(channel[0], buffer, sizeof(buffer) - 1, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), notAllowed.dump());
    // The connector really became the listed program meanwhile.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(connector) + "/exe").string(), sleepBin);
    waitFor(connector);
    ::close(channel[0]);
}

TEST_F(HelperHardeningE2E, LookAlikeMountedOverTheListedPathIsRefused) {
    // The listed program is velko; in a mount namespace of its own, a client mounts
    // this test program over velko's path and runs it under that path.
    startHelper({fs::canonical(velkoBin).string()});
    const std::string listedPath = fs::canonical(velkoBin).string();
    const std::string impostor = ownExecutable();
    const std::string out = dir + "/impostor.out";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(101);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(102);
        if (::mount(impostor.c_str(), listedPath.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(103);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::setenv("VELKO_E2E_CLIENT", socket.c_str(), 1);
        ::execl(listedPath.c_str(), "velko", nullptr);
        ::_exit(104);
    }
    ASSERT_EQ(waitFor(child), 0);
    EXPECT_EQ(e2e::slurp(out), notAllowed.dump() + "\n");
    // The real velko at that path is served.
    const auto real = e2e::run(velkoBin, {"helper", "ping", "--socket", socket}, dir);
    EXPECT_EQ(real.status, 0) << real.err;
}

// velko run as another user: in the group or not, with or without loader variables.
TEST_F(HelperHardeningE2E, OnlyRootAndTheGroupChangeTheMachine) {
    startHelper({fs::canonical(velkoBin).string()}, {"--group", "daemon"});
    const gid_t daemonGid = 1;
    struct Case {
        const char* name;
        std::vector<gid_t> groups;
        std::vector<std::string> args;
        const char* preload;  // LD_LIBRARY_PATH for the run, if any
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"non-member fan", {}, {"helper", "fan", "0", "3000"}, nullptr, 1, "Not allowed\n"},
        {"non-member charge-set",
         {},
         {"helper", "charge-set", "--limit", "70"},
         nullptr,
         1,
         "Not allowed\n"},
        {"non-member fan-auto", {}, {"helper", "fan-auto"}, nullptr, 1, "Not allowed\n"},
        {"non-member ping", {}, {"helper", "ping"}, nullptr, 0, ""},
        {"non-member charge", {}, {"helper", "charge"}, nullptr, 0, ""},
        {"member fan", {daemonGid}, {"helper", "fan", "0", "3000"}, nullptr, 0, ""},
        {"member with a loader path",
         {daemonGid},
         {"helper", "fan", "1", "3000"},
         "/tmp",
         1,
         "Refusing to change fans or charging with LD_LIBRARY_PATH set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/as.out", err = dir + "/as.err";
        // Opened before the child gives up root: the folder is root's.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t child = forkAs(nobody, nobody, c.groups, [&] {
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::setenv("HOME", "/nonexistent", 1);
            if (c.preload) ::setenv("LD_LIBRARY_PATH", c.preload, 1);
            std::vector<std::string> args{"velko"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {"--socket", socket});
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv(velkoBin.c_str(), raw.data());
            return 104;
        });
        const int status = waitFor(child);
        ::close(o);
        ::close(e);
        EXPECT_EQ(status, c.status) << e2e::slurp(err);
        EXPECT_EQ(e2e::slurp(err), c.err);
    }
    EXPECT_EQ(smc("F0Md"), "01");  // only the member's request went through
    EXPECT_EQ(smc("F1Md"), "00");
}

TEST_F(HelperHardeningE2E, FansLeftManualByAKilledHelperAreAutomaticRightAfterStart) {
    // A settings save cut short by the kill left its temporary file behind too.
    std::ofstream(dir + "/charge.json.a1B2c3") << "{\"enabled\":";
    startHelper({ownExecutable()});
    ASSERT_EQ(ask({{"cmd", "fan"}, {"index", 0}, {"rpm", 3000}}, 10), (json{{"ok", true}}));
    ASSERT_EQ(ask({{"cmd", "fan"}, {"index", 1}, {"rpm", 2500}}, 10), (json{{"ok", true}}));
    EXPECT_EQ(smc("F0Md"), "01");
    EXPECT_EQ(smc("F1Md"), "01");
    EXPECT_TRUE(temporaries().empty());
    helper->signal(SIGKILL);
    helper->wait();
    EXPECT_EQ(smc("F0Md"), "01");  // nobody handed them back

    // Handed back before the socket opens: no request, no wait.
    startHelper({ownExecutable()});
    EXPECT_EQ(smc("F0Md"), "00");
    EXPECT_EQ(smc("F1Md"), "00");
    EXPECT_EQ(smc("Ftst"), "00");
}

TEST_F(HelperHardeningE2E, StartHandsChargingBackUnlessTheSettingsHoldIt) {
    struct Case {
        bool enabled;
        const char* chte;  // at 85 % with a limit of 80
        const char* status;
    };
    for (const Case c :
         {Case{false, "00000000", "Charging normally"}, Case{true, "01000000", "Holding at 80%"}}) {
        SCOPED_TRACE(c.enabled);
        setSmc({{"CHTE", "01000000"}, {"CHIE", "08"}, {"ACLC", "04"}});
        std::ofstream(chargeFile, std::ios::trunc)
            << json{{"enabled", c.enabled},    {"limit", 80},          {"sailing", 5},
                    {"heatProtection", false}, {"heatCelsius", 40.0},  {"discharge", false},
                    {"topUp", false},          {"magsafeLight", false}}
                   .dump();
        startHelper({ownExecutable()});
        // Once the policy has run its first time (the state says so), the keys are final.
        EXPECT_TRUE(e2e::eventually(
            [&] {
                const auto reply = ask({{"cmd", "charge"}});
                return reply && (*reply)["state"]["status"] == c.status;
            },
            5s));
        EXPECT_EQ(smc("CHTE"), c.chte);
        EXPECT_EQ(smc("CHIE"), "00");
        EXPECT_EQ(smc("ACLC"), "00");
        helper.reset();
    }
}

TEST_F(HelperHardeningE2E, RestoreFlagHandsEverythingBackAndExits) {
    setSmc({{"F0Md", "01"},
            {"F1Md", "01"},
            {"Ftst", "01"},
            {"CHTE", "01000000"},
            {"CHIE", "08"},
            {"ACLC", "04"}});
    // Even with settings that hold the charge: nobody is left to manage it.
    std::ofstream(chargeFile) << json{{"enabled", true},     {"limit", 80},
                                      {"sailing", 5},        {"heatProtection", true},
                                      {"heatCelsius", 40.0}, {"discharge", false},
                                      {"topUp", false},      {"magsafeLight", true}}
                                     .dump();
    const auto outcome = e2e::run(helperBin, {"--restore", "--charge-file", chargeFile}, dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    for (const char* key : {"F0Md", "F1Md", "Ftst", "CHIE", "ACLC"})
        EXPECT_EQ(smc(key), "00") << key;
    EXPECT_EQ(smc("CHTE"), "00000000");
    EXPECT_FALSE(fs::exists(socket));  // it never listened
}

TEST_F(HelperHardeningE2E, HundredStopsUnderLoadLeaveNothingBehind) {
    std::mt19937 random(14);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        startHelper({ownExecutable()});
        std::atomic<bool> going{true};
        std::vector<std::thread> load;
        for (int t = 0; t < 4; ++t)
            load.emplace_back([&, t] {
                for (int i = 0; going; ++i) {
                    if (t == 0)
                        ask({{"cmd", "fan"}, {"index", i % 2}, {"rpm", 2000 + i}}, 2);
                    else if (t == 1)
                        ask({{"cmd", "chargeSet"},
                             {"config",
                              {{"enabled", true},
                               {"limit", 80 - i % 10},
                               {"sailing", 5},
                               {"heatProtection", false},
                               {"heatCelsius", 40.0},
                               {"discharge", i % 2 == 0},
                               {"topUp", false},
                               {"magsafeLight", true}}}},
                            2);
                    else
                        ask({{"cmd", "ping"}}, 2);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 60));
        helper->signal(SIGTERM);
        const auto status = helper->wait(10s);
        going = false;
        for (auto& t : load) t.join();
        ASSERT_EQ(status, 0) << log();
        ASSERT_EQ(smc("F0Md"), "00");
        ASSERT_EQ(smc("F1Md"), "00");
        ASSERT_EQ(smc("CHTE"), "00000000");
        ASSERT_EQ(smc("CHIE"), "00");
        ASSERT_EQ(temporaries(), std::vector<std::string>{});
        ASSERT_FALSE(fs::exists(socket));
        helper.reset();
    }
}

TEST_F(HelperHardeningE2E, BadAllowListLinesAreLoggedAndOnlyThoseIgnored) {
    { std::ofstream(dir + "/allowed") << "/usr/bin/true\r\n" << ownExecutable() << "\n/x\xff\n"; }
    helper = std::make_unique<e2e::Process>(
        helperBin,
        std::vector<std::string>{"--socket", socket, "--allowed", dir + "/allowed", "--charge-file",
                                 chargeFile},
        dir + "/helper.out", dir + "/helper.err");
    ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); }, 10s)) << log();
    EXPECT_EQ(ask({{"cmd", "ping"}}), pong);
    EXPECT_TRUE(e2e::eventually([&] {
        return log() ==
               "[velko-helper] allow-list line 1 ignored: it holds a carriage return (save the "
               "file with Unix line ends)\n"
               "[velko-helper] allow-list line 3 ignored: it is not valid UTF-8\n"
               "[velko-helper] listening; allowed: " +
                   ownExecutable() + "\n";
    })) << log();
}

}  // namespace
}  // namespace velko
