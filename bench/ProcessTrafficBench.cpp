// The per-process network pass over a controlled table: 1,000 children, each holding a
// loopback listener and five connections to it (11 TCP sockets a child, 11,000 in all),
// against `ss -tni` (the same socket table with the same counters, no processes) and
// `ss -tnip` (the table joined with every process's descriptors) in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "velko/ProcessReader.hpp"

extern char** environ;

namespace {

using namespace velko;

constexpr int childCount = 1000;
constexpr int connectionsPerChild = 5;

// One child: a listener on an ephemeral loopback port and five connections to itself,
// then asleep until killed (or until the bench goes).
[[noreturn]] void connectedChild(int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = listener >= 0 &&
              ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener, connectionsPerChild) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    for (int i = 0; ok && i < connectionsPerChild; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ok = client >= 0 &&
             ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::accept(listener, nullptr, nullptr) >= 0 && ::send(client, "hello", 5, 0) == 5;
    }
    char c = ok ? '1' : '0';
    (void)!::write(ready, &c, 1);
    ::close(ready);
    for (;;) ::pause();
}

class ConnectedChildren {
public:
    static ConnectedChildren& get() {
        static ConnectedChildren children;
        return children;
    }
    ~ConnectedChildren() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    size_t ready() const { return ready_; }
    // The children and this process: the processes of the controlled table.
    std::vector<int32_t> pids() const {
        std::vector<int32_t> out(pids_.begin(), pids_.end());
        out.push_back(::getpid());
        return out;
    }

private:
    ConnectedChildren() {
        for (int i = 0; i < childCount; ++i) {
            int fds[2];
            if (::pipe(fds) != 0) break;
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                connectedChild(fds[1]);
            }
            ::close(fds[1]);
            if (pid < 0) {
                ::close(fds[0]);
                break;
            }
            pids_.push_back(pid);
            char c = '0';
            if (::read(fds[0], &c, 1) == 1 && c == '1') ++ready_;
            ::close(fds[0]);
        }
    }
    std::vector<pid_t> pids_;
    size_t ready_ = 0;
};

// What the process table says of every process at a tick, as the sampler hands it on.
std::vector<ProcessActivity> activityOf(const std::vector<int32_t>& pids) {
    auto& table = platform::system().processes;
    std::vector<ProcessActivity> out;
    out.reserve(pids.size());
    for (int32_t pid : pids) {
        ProcessActivity a{pid, 0, std::nullopt};
        auto record = table->processRecord(pid);
        if (record.bsd) a.startTime = record.bsd->startTime();
        if (record.scheduled)
            a.scheduled = std::pair{record.scheduled->ranNs, record.scheduled->runs};
        out.push_back(a);
    }
    return out;
}

// Steady state: nothing changed since the previous read. `state.range(0)`: 1 with what
// the process table says of each process (the sampler's case), 0 without (every
// process's descriptor count looked at); `state.range(1)`: 1 paced, 0 the table read at
// every call. The process records are read outside the timing, as the sampler reads
// them anyway. The processes are the 1,000 children and this one.
void BM_SocketTrafficSteadyTick(benchmark::State& state) {
    auto& children = ConnectedChildren::get();
    const bool known = state.range(0) != 0;
    SocketTrafficReader reader;
    reader.paced = state.range(1) != 0;
    // The controlled table's processes only, whatever else runs on the machine; the
    // dump still holds every socket of the machine.
    auto pids = children.pids();
    reader.read(activityOf(pids));  // the first read lists every process
    size_t credited = 0;
    double listed = 0, counted = 0;
    int64_t repeated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto activity = known ? activityOf(pids) : std::vector<ProcessActivity>{};
        state.ResumeTiming();
        auto traffic = known ? reader.read(activity) : reader.read(pids);
        if (!traffic) {
            state.SkipWithError("no socket table");
            break;
        }
        if (traffic->repeated) {
            ++repeated;
            continue;
        }
        credited = traffic->bytes.size();
        listed += static_cast<double>(reader.listedLastRead());
        counted += static_cast<double>(reader.countedLastRead());
    }
    const double reads = static_cast<double>(std::max<int64_t>(1, state.iterations() - repeated));
    state.counters["processes"] = static_cast<double>(pids.size());
    state.counters["children"] = static_cast<double>(children.ready());
    state.counters["credited"] = static_cast<double>(credited);
    state.counters["listed_per_read"] = listed / reads;
    state.counters["counted_per_read"] = counted / reads;
    state.counters["calls_per_read"] = static_cast<double>(state.iterations()) / reads;
    state.counters["per_process_us"] = benchmark::Counter(
        static_cast<double>(pids.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_SocketTrafficSteadyTick)
    ->ArgNames({"known", "paced"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The first read of a reader: every process's descriptors listed.
void BM_SocketTrafficFirstRead(benchmark::State& state) {
    ConnectedChildren::get();
    auto pids = ProcInfo::allPids();
    for (auto _ : state) {
        SocketTrafficReader reader;
        benchmark::DoNotOptimize(reader.read(pids));
    }
    state.counters["processes"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_SocketTrafficFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The kernel's table alone, as the tick reads it.
void BM_SocketTableDump(benchmark::State& state) {
    ConnectedChildren::get();
    size_t n = 0;
    for (auto _ : state) {
        auto table = platform::system().network->tcpSockets(false);
        n = table ? table->sockets.size() : 0;
    }
    state.counters["sockets"] = static_cast<double>(n);
}
BENCHMARK(BM_SocketTableDump)->Unit(benchmark::kMillisecond)->UseRealTime();

void runSs(benchmark::State& state, const char* flags) {
    ConnectedChildren::get();
    char program[] = "ss";
    std::string f = flags;
    char* argv[] = {program, f.data(), nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("ss is not installed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}
void BM_SsTcpInfo(benchmark::State& state) { runSs(state, "-tni"); }
void BM_SsTcpInfoWithProcesses(benchmark::State& state) { runSs(state, "-tnip"); }
BENCHMARK(BM_SsTcpInfo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SsTcpInfoWithProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
