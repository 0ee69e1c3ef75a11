// The steady-state process tick — sampling every process and grouping them into apps —
// over a controlled table of 1,000 sleeping children, against `ps` over the same table.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "velko/AppGrouper.hpp"
#include "velko/EnergyModel.hpp"
#include "velko/ProcessReader.hpp"

extern char** environ;

namespace {

using namespace velko;

// 1,000 sleeping children for the length of the run, killed and reaped at exit.
class SleepingChildren {
public:
    // Spawns the children on the first call and shares them between benchmarks, so a run filtered
    // to others starts none. The static is destroyed at normal exit, which ends them.
    static SleepingChildren& get() {
        static SleepingChildren children(1000);
        return children;
    }
    ~SleepingChildren() {
        // Signals the whole set before waiting for any, so the children die side by side and the
        // waits stay short.
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    size_t count() const { return pids_.size(); }

private:
    explicit SleepingChildren(size_t n) {
        char program[] = "/bin/sleep";
        char seconds[] = "3600";
        char* argv[] = {program, seconds, nullptr};
        for (size_t i = 0; i < n; ++i) {
            pid_t pid = -1;
            // A child that can't be spawned is skipped, so count() may be below the number asked
            // for; the benchmarks report the real count.
            if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0)
                pids_.push_back(pid);
        }
    }
    std::vector<pid_t> pids_;
};

// Sums the CPU time of this process's threads. Time asleep and the time of child processes such as
// ps are not in it, which is why runPs() takes its figure from wait4().
double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds (user + system) of one run of ps over the whole table, and the number of
// processes it listed.
std::pair<double, size_t> runPs() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {0, 0};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    ::posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    char program[] = "/bin/ps";
    char all[] = "-e";
    char o[] = "-o";
    char columns[] = "pid,ppid,uid,rss,time,nlwp,comm";
    char* argv[] = {program, all, o, columns, nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number, not -1, so 0 means ps started. The child has the pipe's
    // write end as its stdout and closes both original descriptors.
    int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    size_t lines = 0;
    char buffer[65536];
    ssize_t n;
    // Reads until end of file, which comes once no process holds the write end; the parent
    // therefore closes its own copy first. Draining before wait4() also matters: ps would block on
    // a full pipe and never exit. If the spawn failed there is no writer and the loop ends at
    // once.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    ::close(pipeFds[0]);
    if (rc != 0) return {0, 0};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // With 1,001 lines read, 1,000 processes are reported. The test for zero keeps the unsigned
    // subtraction from wrapping when ps printed nothing.
    return {cpu, lines > 0 ? lines - 1 : 0};  // less the header
}

void BM_SteadyStateProcessTick(benchmark::State& state) {
    auto& children = SleepingChildren::get();
    ProcessReader reader;
    benchmark::DoNotOptimize(
        AppGrouper::group(reader.sample()));  // the first tick fills the caches

    size_t processes = 0;
    double cpu = 0;
    for (auto _ : state) {
        // The clock is read inside the loop body so that the figure covers sampling and grouping
        // but not the bookkeeping after them.
        double before = processCpuSeconds();
        auto samples = reader.sample();
        auto groups = AppGrouper::group(samples);
        cpu += processCpuSeconds() - before;
        processes += samples.size();
        benchmark::DoNotOptimize(groups);
    }

    double psCpu = 0;
    size_t psProcesses = 0;
    // CPU time and processes are summed over five runs and divided once, which evens out the
    // coarse figure of a single short ps.
    constexpr int psRuns = 5;
    for (int i = 0; i < psRuns; ++i) {
        auto [seconds, listed] = runPs();
        psCpu += seconds;
        psProcesses += listed;
    }

    // Total CPU over total processes seen, in microseconds: 0.05 s over 10,000 samples gives 5 us.
    // Zero stands for no data and avoids a division by zero.
    const double tickUs = processes ? cpu / static_cast<double>(processes) * 1e6 : 0;
    const double psUs = psProcesses ? psCpu / static_cast<double>(psProcesses) * 1e6 : 0;
    state.counters["children"] = static_cast<double>(children.count());
    state.counters["processes"] =
        static_cast<double>(processes) / static_cast<double>(state.iterations());
    state.counters["tick_cpu_us_per_process"] = tickUs;
    state.counters["ps_cpu_us_per_process"] = psUs;
    state.counters["tick_to_ps"] = psUs > 0 ? tickUs / psUs : 0;
    std::printf(
        "steady-state tick: %.2f us CPU per process; ps: %.2f us per process; ratio %.3f (%zu "
        "children)\n",
        tickUs, psUs, psUs > 0 ? tickUs / psUs : 0.0, children.count());
}
BENCHMARK(BM_SteadyStateProcessTick)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same tick with the per-process energy model and without it, taken in turns so that
// both see the same machine: what the model adds per process.
void BM_ProcessTickEnergyModel(benchmark::State& state) {
    auto& children = SleepingChildren::get();
    ProcessReader plain, modelled;
    // Shared between the reader's callback and the loop below: the loop feeds in measurements and
    // the callback attributes them. The lambda holds its own reference, so the model lives as long
    // as the callback.
    auto model = std::make_shared<EnergyModel>();
    modelled.energyPerProcess = [model](std::unordered_map<int32_t, RawUsage>& usage,
                                        const std::map<int32_t, double>& gpu,
                                        Instant now) { return model->attribute(usage, gpu, now); };
    // One untimed sample each, so neither reader pays for its first tick inside the measurement.
    plain.sample();
    modelled.sample();

    size_t processes = 0;
    double plainCpu = 0, modelledCpu = 0;
    for (auto _ : state) {
        double before = processCpuSeconds();
        auto a = plain.sample();
        // This one reading ends the plain tick and starts the modelled one, so the cost of
        // measured() counts towards the model.
        double between = processCpuSeconds();
        model->measured(TickEnergy{12.5, 1.5, true}, 16);
        auto b = modelled.sample();
        modelledCpu += processCpuSeconds() - between;
        plainCpu += between - before;
        // Both totals are divided by this count, so the ratio of the two figures is simply the
        // ratio of their CPU times.
        processes += b.size();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    const double n = static_cast<double>(processes);
    const double plainUs = n > 0 ? plainCpu / n * 1e6 : 0,
                 modelledUs = n > 0 ? modelledCpu / n * 1e6 : 0;
    state.counters["processes"] = n / static_cast<double>(state.iterations());
    state.counters["tick_us_per_process"] = plainUs;
    state.counters["with_model_us_per_process"] = modelledUs;
    state.counters["with_to_without"] = plainUs > 0 ? modelledUs / plainUs : 0;
    std::printf(
        "process tick: %.3f us CPU per process without the energy model, %.3f us with it "
        "(ratio %.3f, %zu children)\n",
        plainUs, modelledUs, plainUs > 0 ? modelledUs / plainUs : 0.0, children.count());
}
BENCHMARK(BM_ProcessTickEnergyModel)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The model alone over a table of `range(0)` processes that all used some CPU time.
void BM_EnergyModelAttribute(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    std::unordered_map<int32_t, RawUsage> usage;
    std::map<int32_t, double> gpu;
    for (int32_t pid = 1; pid <= count; ++pid) {
        usage[pid].cpuNs = static_cast<uint64_t>(pid) * 1000;
        // One process in fifty also has a GPU entry, so a table of 1,000 has 20 of them.
        if (pid % 50 == 0) gpu[pid] = 2.0;
    }
    EnergyModel model;
    Instant now = 0;
    // An untimed first call, so that each timed call follows an earlier one over the same
    // processes.
    model.attribute(usage, gpu, now);
    for (auto _ : state) {
        // Moves the table on by one tick: 1 ms more CPU time for each process, and the energy
        // cleared because the same map is reused. This runs inside the timed loop and is part of
        // the figure.
        for (auto& [pid, u] : usage) {
            u.cpuNs += 1'000'000;
            u.energyNj = 0;
        }
        model.measured(TickEnergy{12.5, 1.5, true}, 16);
        now += 1;
        benchmark::DoNotOptimize(model.attribute(usage, gpu, now));
    }
    // The rate flag gives processes per second over the whole run and the invert flag turns it
    // into seconds per process: 1,000 processes in 50 us come out as 50 ns.
    state.counters["seconds_per_process"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnergyModelAttribute)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
