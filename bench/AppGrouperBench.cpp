// Grouping 1,000 processes into apps on a steady tick: with the platform's answers about
// apps (desktop entries, control groups, package owners) against the same grouping
// without them, over a synthetic desktop tree; and the first tick, which reads every
// process's files and builds the indexes once.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/System.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/ProcessReader.hpp"

namespace {

using namespace velko;
namespace fs = std::filesystem;

constexpr int processes = 1000;
constexpr int apps = 50;             // desktop entries, each with a scope of processes
constexpr int packageFiles = 60000;  // files in the package lists

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary desktop: 50 apps of 12 processes in their scopes, 20 services of 10
// processes with their unit files, the rest in login sessions; package lists naming every program.
struct Desktop {
    fs::path root;
    std::vector<ProcessSample> samples;

    Desktop() {
        std::string dir = (fs::temp_directory_path() / "velko-bench-apps-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        root = dir;
        std::string list;
        for (int i = 0; i < packageFiles; ++i)
            list += "/usr/lib/pkg" + std::to_string(i % 300) + "/file" + std::to_string(i) + "\n";
        for (int a = 0; a < apps; ++a) {
            const std::string name = "app" + std::to_string(a);
            write(root / "share/applications" / ("org.example." + name + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=App " + std::to_string(a) +
                      "\nExec=" + name + " %U\n");
            list += "/usr/lib/" + name + "/" + name + "\n";
        }
        list += "/usr/sbin/daemon\n/bin/bash\n";
        for (int u = 0; u < 20; ++u)
            write(root / "systemd/system" / ("service" + std::to_string(u) + ".service"),
                  "[Unit]\nDescription=Example service " + std::to_string(u) +
                      "\n\n[Service]\nExecStart=/usr/sbin/daemon\n");
        write(root / "var/lib/dpkg/info/everything.list", list);
        write(root / "var/lib/dpkg/status",
              "Package: everything\nStatus: install ok installed\nVersion: 1.0\n\n");
        const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
        for (int pid = 100; pid < 100 + processes; ++pid) {
            const int i = pid - 100;
            ProcessSample s;
            s.pid = pid;
            s.ppid = 1;
            s.responsiblePid = pid;
            s.startTime = 1000 + i;
            s.uid = 1000;
            std::string cgroup;
            if (i < apps * 12) {
                const int a = i / 12;
                s.path = "/usr/lib/app" + std::to_string(a) + "/app" + std::to_string(a);
                s.ppid = i % 12 ? 100 + a * 12 : 1;
                s.responsiblePid = 100 + a * 12;
                cgroup = "0::" + user + "app-gnome-app" + std::to_string(a) + "-" +
                         std::to_string(pid) + ".scope\n";
            } else if (i < apps * 12 + 200) {
                s.path = "/usr/sbin/daemon";
                cgroup = "0::/system.slice/service" + std::to_string(i % 20) + ".service\n";
            } else {
                s.path = i % 2 ? "/usr/bin/bash" : "/home/dev/bin/tool" + std::to_string(i % 7);
                cgroup =
                    "0::/user.slice/user-1000.slice/session-" + std::to_string(i % 5) + ".scope\n";
            }
            s.name = s.path.substr(s.path.rfind('/') + 1);
            const fs::path p = root / "proc" / std::to_string(pid);
            write(p / "cgroup", cgroup);
            write(p / "environ", std::string("HOME=/home/dev\0LANG=C.UTF-8\0", 28));
            write(p / "comm", s.name + "\n");
            samples.push_back(std::move(s));
        }
    }
    ~Desktop() { fs::remove_all(root); }

    platform::HostPaths paths() const {
        platform::HostPaths p;
        p.proc = (root / "proc").string();
        p.var = (root / "var").string();
        p.dataDirs = {(root / "share").string()};
        p.unitDirs = {(root / "systemd/system").string()};
        return p;
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

// Today's grouping: the same platform without its answers about apps.
void BM_GroupSteadyWithoutAppAnswers(benchmark::State& state) {
    platform::ScopedSystem scoped{[&](platform::System& s) {
        s = platform::makeHostSystem(desktop().paths());
        s.apps = nullptr;
    }};
    const auto& samples = desktop().samples;
    AppGrouper::group(samples);
    for (auto _ : state) benchmark::DoNotOptimize(AppGrouper::group(samples));
    state.counters["ns/process"] = benchmark::Counter(
        static_cast<double>(samples.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GroupSteadyWithoutAppAnswers)->Unit(benchmark::kMicrosecond);

// With desktop entries, control groups and package owners: every answer kept per pid.
void BM_GroupSteadyWithAppAnswers(benchmark::State& state) {
    platform::ScopedSystem scoped{platform::makeHostSystem(desktop().paths())};
    const auto& samples = desktop().samples;
    AppGrouper::group(samples);  // the first tick reads the files and builds the indexes
    for (auto _ : state) benchmark::DoNotOptimize(AppGrouper::group(samples));
    state.counters["ns/process"] = benchmark::Counter(
        static_cast<double>(samples.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GroupSteadyWithAppAnswers)->Unit(benchmark::kMicrosecond);

// The responsible-process pass of the sampler: one unit lookup per process, kept per pid.
void BM_UnitLookupsSteady(benchmark::State& state) {
    auto apps = platform::linux::makeApps(desktop().paths());
    const auto& samples = desktop().samples;
    for (const auto& s : samples) apps->processUnit(s.pid, s.startTime);
    for (auto _ : state)
        for (const auto& s : samples)
            benchmark::DoNotOptimize(apps->processUnit(s.pid, s.startTime));
    state.counters["ns/process"] = benchmark::Counter(
        static_cast<double>(samples.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UnitLookupsSteady)->Unit(benchmark::kMicrosecond);

// The first tick: a new platform each time, so every file is read and every index built.
void BM_GroupFirstTick(benchmark::State& state) {
    const auto& samples = desktop().samples;
    for (auto _ : state) {
        platform::ScopedSystem scoped{platform::makeHostSystem(desktop().paths())};
        benchmark::DoNotOptimize(AppGrouper::group(samples));
    }
}
BENCHMARK(BM_GroupFirstTick)->Unit(benchmark::kMillisecond)->Iterations(5);

// This machine's own package database, read into the index once.
void BM_HostPackageIndex(benchmark::State& state) {
    for (auto _ : state) {
        auto apps = platform::linux::makeApps(platform::HostPaths{});
        benchmark::DoNotOptimize(apps->packageOrigin("/usr/bin/bash"));
    }
}
BENCHMARK(BM_HostPackageIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

// This machine's first process tick (a new sampler and a new platform each time):
// reading and grouping every process, with and without the apps answers.
void hostFirstTick(benchmark::State& state, bool withApps) {
    for (auto _ : state) {
        platform::ScopedSystem scoped{[&](platform::System& s) {
            s = platform::makeHostSystem(platform::HostPaths{});
            if (!withApps) s.apps = nullptr;
        }};
        ProcessReader reader;
        reader.netEnabled = false;
        auto samples = reader.sample();
        benchmark::DoNotOptimize(AppGrouper::group(samples));
        state.counters["processes"] = static_cast<double>(samples.size());
    }
}
void BM_HostFirstTickWithoutAppAnswers(benchmark::State& state) { hostFirstTick(state, false); }
void BM_HostFirstTickWithAppAnswers(benchmark::State& state) { hostFirstTick(state, true); }
BENCHMARK(BM_HostFirstTickWithoutAppAnswers)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HostFirstTickWithAppAnswers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
