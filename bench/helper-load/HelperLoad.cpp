// Load figure of the helper: N clients, each sending "ping" requests back to back on
// a connection per request (as the app does), for a given time. Reports requests per
// second and latency percentiles for each server measured in the same run: the
// helper given, optionally a peer helper (another build), and a bare baseline server
// that answers every connection with one fixed line and checks nothing, the floor of
// this transport on this machine.
//
//   velko_helper_load --helper build/velko-helper [--peer OTHER] [--clients 32] [--seconds 60]
//
// `--cpus 0,1` pins each server to those cores (through taskset); the clients run on
// the others, so the figure is the server's own on two cores (scripts/helper-load).

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velko/IPC.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only answered pings count as requests; the rest go to failures and have no latency. With no
// answers at all the percentiles stay 0.
struct Result {
    size_t requests = 0;
    size_t failures = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0, p999 = 0;  // ms
};

// Each client thread writes to its own slot of latencies and failures, so no lock is needed; the
// slots are merged after the joins.
Result drive(const std::string& socket, int clients, double seconds) {
    std::vector<std::vector<double>> latencies(clients);
    std::vector<size_t> failures(clients, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The index is captured by value because the loop changes it while threads are running. The
    // threads spin on the flag so that no client starts before the last one has been created.
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (!go) std::this_thread::yield();
            auto& mine = latencies[c];
            // Room for 65,536 samples up front, so that growing the vector rarely disturbs the
            // measurement.
            mine.reserve(1 << 16);
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const auto reply = velko::IPC::request(socket, {{"cmd", "ping"}}, 2);
                const auto t1 = Clock::now();
                // No reply and a reply without "ok" both count as failures; the value of "ok" is
                // not looked at.
                if (!reply || !reply->contains("ok")) {
                    ++failures[c];
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    Result result;
    // Measured after the joins, because requests under way at the deadline still finish and are
    // counted; the rate uses this real duration, not the one asked for.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        result.failures += failures[c];
    }
    result.requests = all.size();
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        auto at = [&](double q) {
            // Picks a sample by rank without interpolating: of 200 samples, 0.50 takes index 100
            // and 0.999 takes 199. The cap keeps the index inside the vector, and the check for an
            // empty one keeps size() - 1 from wrapping.
            return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
        };
        result.p50 = at(0.50);
        result.p99 = at(0.99);
        result.p999 = at(0.999);
    }
    return result;
}

std::string pinnedTo;  // cores the servers run on; empty: any

// Starts a server with its stderr in the log file and returns its pid, or -1. The program needs a
// full path, as PATH is not searched.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> copy = args;
    // taskset replaces itself with the server, so the pid returned is still the one to signal. A
    // binary that can't run then shows up as a socket that never answers, not as a failed spawn.
    if (!pinnedTo.empty()) copy.insert(copy.begin(), {"/usr/bin/taskset", "-c", pinnedTo});
    std::vector<char*> raw;
    // These pointers refer into the strings of copy, which must not change from here until the
    // spawn.
    for (auto& a : copy) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Tries up to 500 times with 10 ms between tries, so it gives up after 5 s at the earliest. Any
// reply at all counts as started.
bool waitForSocket(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (velko::IPC::request(path, {{"cmd", "ping"}}, 1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The floor: one thread accepting, reading the request line and answering a fixed
// reply, with no checks at all.
[[noreturn]] void baselineServer(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is cut to fit sun_path. A socket file left at that path would make bind fail, so it
    // is removed first.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 128) != 0)
        std::_Exit(1);
    // Carries "ok", so drive() counts it as a success.
    const std::string reply = "{\"ok\":true,\"version\":2}\n";
    for (;;) {
        // Connections are served one at a time while the others wait in the listen queue. A failed
        // accept is simply tried again, and MSG_NOSIGNAL keeps a client that has gone from killing
        // the server.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        (void)velko::IPC::readLine(fd, velko::IPC::maxRequestBytes);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

void print(const char* name, const Result& r, const Result* against) {
    const double rate = r.requests / r.seconds;
    std::printf("%-10s %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  p99.9 %6.3f ms  failures %zu", name,
                rate, r.p50, r.p99, r.p999, r.failures);
    // The comparison is left out for the baseline itself and when the baseline answered nothing,
    // which would divide by zero. Half the baseline's rate prints as 0.50x.
    if (against && against->requests)
        std::printf("  (%.2fx the baseline's rate, p99 %.2fx)",
                    rate / (against->requests / against->seconds),
                    against->p99 > 0 ? r.p99 / against->p99 : 0.0);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string helper, peer, cpus;
    int clients = 32;
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and moves the index past it. A missing value becomes an
        // empty string, which the check after the loop turns down: as a number it reads as 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--helper")
            helper = next();
        else if (a == "--peer")
            peer = next();
        else if (a == "--clients")
            clients = std::atoi(next().c_str());
        else if (a == "--seconds")
            seconds = std::atof(next().c_str());
        else if (a == "--cpus")
            cpus = next();
        else if (a == "--baseline-server")
            baselineServer(next());
        else {
            std::fprintf(
                stderr,
                "usage: %s --helper PATH [--peer PATH] [--clients N] [--seconds S] [--cpus LIST]\n",
                argv[0]);
            return 2;
        }
    }
    // Written as a negation so that a NaN duration is refused too.
    if (helper.empty() || clients <= 0 || !(seconds > 0)) {
        std::fprintf(stderr, "usage: %s --helper PATH [--peer PATH] [--clients N] [--seconds S]\n",
                     argv[0]);
        return 2;
    }

    pinnedTo = cpus;
    std::string pattern = (fs::temp_directory_path() / "velko-load-XXXXXX").string();
    // mkdtemp writes the final name into the string, so it needs a writable buffer, and the path
    // is taken from it afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a helper is started with it.
    std::ofstream(dir / "allowed") << fs::canonical("/proc/self/exe").string() << "\n";
    std::printf("%d clients x %.0f s, one connection per ping, servers on cores %s\n", clients,
                seconds, cpus.empty() ? "any" : cpus.c_str());

    // The baseline first, then each helper on its own socket, one at a time.
    Result baseline;
    {
        const std::string socket = (dir / "baseline.sock").string();
        // Runs this same program again in its server mode, which is entered while the arguments
        // are parsed and never returns to main.
        const pid_t pid =
            spawn({fs::canonical("/proc/self/exe").string(), "--baseline-server", socket},
                  (dir / "baseline.log").string());
        if (pid > 0 && waitForSocket(socket)) {
            baseline = drive(socket, clients, seconds);
            print("baseline", baseline, nullptr);
        }
        // Killed and reaped before the next server starts, so that no two compete for the cores.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    int status = 0;
    for (const auto& [name, binary] : {std::pair<const char*, std::string>{"helper", helper},
                                       std::pair<const char*, std::string>{"peer", peer}}) {
        if (binary.empty()) continue;
        const std::string socket = (dir / (std::string(name) + ".sock")).string();
        const pid_t pid =
            spawn({binary, "--socket", socket, "--allowed", (dir / "allowed").string(),
                   "--charge-file", (dir / "charge.json").string()},
                  (dir / (std::string(name) + ".log")).string());
        if (pid <= 0 || !waitForSocket(socket)) {
            std::fprintf(stderr, "%s did not start\n", binary.c_str());
            // A server that doesn't start makes the exit status 1, but the next one is still
            // measured.
            status = 1;
        } else {
            print(name, drive(socket, clients, seconds), &baseline);
        }
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The overload with an error code doesn't throw, so a failed cleanup leaves the exit status
    // alone. The server logs go with the directory.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
