// Socket scan of every process on this machine, next to `ss -ltnp` run the same way.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velko/FilesPorts.hpp"

namespace {

// Lists the numeric entries of /proc as pid and name pairs and times a socket scan over them, then
// times spawning ss and waiting for it. An unreadable /proc gives an empty list.
std::vector<std::pair<int32_t, std::string>> everyProcess() {
    std::vector<std::pair<int32_t, std::string>> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number: "1234" passes, while "self" stops at its first letter.
        if (end && *end == '\0' && pid > 0) out.emplace_back(static_cast<int32_t>(pid), e->d_name);
    }
    ::closedir(d);
    return out;
}

void BM_FDReaderSocketsOnly(benchmark::State& state) {
    // Taken once, so every iteration gets the same list even if processes start or exit meanwhile.
    auto pids = everyProcess();
    for (auto _ : state) benchmark::DoNotOptimize(velko::FDReader::scan(pids, false, true));
    state.counters["processes"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_FDReaderSocketsOnly)->Unit(benchmark::kMicrosecond);

// ss is spawned directly (no shell) with its output thrown away.
void BM_SsListeningWithProcesses(benchmark::State& state) {
    char a0[] = "ss", a1[] = "-ltnp";
    char* argv[] = {a0, a1, nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) != 0) {
            // The break skips the destroy at the end of the loop body, so this path needs its own.
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("ss is not installed");
            break;
        }
        // Waiting puts the whole run of ss inside the timing and reaps the child.
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}
// The child's work shows in the wall time; the CPU column covers only this process.
BENCHMARK(BM_SsListeningWithProcesses)->Unit(benchmark::kMicrosecond);

}  // namespace
