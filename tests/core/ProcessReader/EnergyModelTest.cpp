// Per-process energy from the machine's measured energy: the split by CPU and GPU
// share, and the whole road from a powercap tree through the Monitor's tick.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "cvelko/velko.h"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeKernel.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "fakes/FakeRegistry.hpp"
#include "platform/System.hpp"
#include "velko/EnergyModel.hpp"
#include "velko/Monitor.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;
constexpr double sec = 1e9;  // nanoseconds of CPU time

// ---- the model on its own ----

struct Proc {
    int32_t pid;
    double cpuSeconds;  // CPU time used over the tick
    double gpuPercent;  // of one GPU over the tick
    double joules;      // expected share
};

struct SplitCase {
    const char* what;
    int64_t cpus;
    double elapsed;
    TickEnergy energy;
    std::vector<Proc> procs;
};

uint64_t total(const std::unordered_map<int32_t, RawUsage>& usage) {
    return std::accumulate(usage.begin(), usage.end(), uint64_t{0},
                           [](uint64_t sum, const auto& e) { return sum + e.second.energyNj; });
}

TEST(EnergyModel, SplitsTheTicksEnergyByShare) {
    const SplitCase cases[] = {
        {"a quarter and a half of four CPUs; the idle quarter is nobody's",
         4,
         1.0,
         {10, 0, true},
         {{1, 1.0, 0, 2.5}, {2, 2.0, 0, 5.0}, {3, 0, 0, 0}}},
        {"over two seconds the same CPU time is half the share",
         4,
         2.0,
         {10, 0, true},
         {{1, 1.0, 0, 1.25}, {2, 2.0, 0, 2.5}}},
        {"more CPU time than the machine had: all of the energy, split 3 : 2",
         4,
         1.0,
         {10, 0, true},
         {{1, 3.0, 0, 6.0}, {2, 2.0, 0, 4.0}}},
        {"a stalled counter measured nothing", 4, 1.0, {0, 0, true}, {{1, 2.0, 50, 0}}},
        {"no valid reading: no energy", 4, 1.0, {10, 4, false}, {{1, 2.0, 50, 0}}},
        {"a counter gone wrong takes nothing away", 4, 1.0, {-5, -1, true}, {{1, 2.0, 50, 0}}},
        {"the GPU's energy by GPU share; its idle 60 % is nobody's",
         4,
         1.0,
         {0, 4, true},
         {{1, 0, 30, 1.2}, {2, 0, 10, 0.4}, {3, 1.0, 0, 0}}},
        {"GPU shares over 100 % (several engines at once): all of it, split 2 : 3",
         4,
         1.0,
         {0, 4, true},
         {{1, 0, 80, 1.6}, {2, 0, 120, 2.4}}},
        {"CPU and GPU together", 2, 1.0, {8, 2, true}, {{1, 1.0, 50, 4.0 + 1.0}, {2, 0.5, 0, 2.0}}},
        {"an unknown CPU count: the GPU's part only", 0, 1.0, {8, 2, true}, {{1, 1.0, 50, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnergyModel model;
        std::unordered_map<int32_t, RawUsage> usage;
        for (const auto& p : c.procs) usage[p.pid].cpuNs = 1000 * sec;
        ASSERT_TRUE(model.attribute(usage, {}, 100.0));  // the baseline
        EXPECT_EQ(total(usage), 0u);

        std::map<int32_t, double> gpu;
        for (const auto& p : c.procs) {
            usage[p.pid].cpuNs += static_cast<uint64_t>(p.cpuSeconds * sec);
            usage[p.pid].energyNj = 0;
            if (p.gpuPercent > 0) gpu[p.pid] = p.gpuPercent;
        }
        model.measured(c.energy, c.cpus);
        ASSERT_TRUE(model.attribute(usage, gpu, 100.0 + c.elapsed));
        double expected = 0;
        for (const auto& p : c.procs) {
            EXPECT_NEAR(static_cast<double>(usage[p.pid].energyNj), p.joules * 1e9, 1.0)
                << "pid " << p.pid;
            expected += p.joules;
        }
        EXPECT_NEAR(static_cast<double>(total(usage)), expected * 1e9,
                    static_cast<double>(c.procs.size()));
    }
}

TEST(EnergyModel, FiguresAreCumulativeAndLastAsLongAsTheProcess) {
    EnergyModel model;
    std::unordered_map<int32_t, RawUsage> usage{{1, {}}, {2, {}}};
    model.attribute(usage, {}, 0);

    // Two ticks of 1 s on one CPU: both processes busy half the time, 2 J a tick.
    for (int tick = 1; tick <= 2; ++tick) {
        usage[1].cpuNs += sec / 2;
        usage[2].cpuNs += sec / 2;
        for (auto& [pid, u] : usage) u.energyNj = 0;  // the table's fresh counters each tick
        model.measured({2, 0, true}, 1);
        model.attribute(usage, {}, tick);
        EXPECT_EQ(usage[1].energyNj, static_cast<uint64_t>(tick) * 1'000'000'000u)
            << "tick " << tick;
    }

    // Process 2 ends; its pid comes back as a new process with less CPU time: it starts
    // from nothing, and process 1 keeps what it had.
    usage.erase(2);
    usage[1].cpuNs += sec;
    usage[1].energyNj = 0;
    model.measured({3, 0, true}, 1);
    model.attribute(usage, {}, 3);
    EXPECT_EQ(usage[1].energyNj, 5'000'000'000u);

    usage[2] = RawUsage{};
    usage[2].cpuNs = sec / 10;
    usage[1].energyNj = 0;
    model.measured({1, 0, true}, 1);
    model.attribute(usage, {}, 4);
    EXPECT_EQ(usage[2].energyNj, 0u);  // first seen: no baseline for its CPU time
    EXPECT_EQ(usage[1].energyNj, 5'000'000'000u);

    usage[2].cpuNs += sec;
    usage[1].energyNj = usage[2].energyNj = 0;
    model.measured({1, 0, true}, 1);
    model.attribute(usage, {}, 5);
    EXPECT_EQ(usage[2].energyNj, 1'000'000'000u);
}

TEST(EnergyModel, TicksWithoutProcessesAddUpAndUnmeasuredOnesAttributeNothing) {
    EnergyModel model;
    std::unordered_map<int32_t, RawUsage> usage{{1, {}}};
    model.attribute(usage, {}, 0);
    // Two measured ticks before the processes are read: 3 J over 2 s of one busy CPU.
    model.measured({1, 0, true}, 1);
    model.measured({2, 0, true}, 1);
    usage[1].cpuNs = 2 * sec;
    model.attribute(usage, {}, 2);
    EXPECT_EQ(usage[1].energyNj, 3'000'000'000u);

    // A tick with no reading: the CPU time of it is passed over, not charged later.
    usage[1].cpuNs += sec;
    usage[1].energyNj = 0;
    model.measured({0, 0, false}, 1);
    model.attribute(usage, {}, 3);
    EXPECT_EQ(usage[1].energyNj, 3'000'000'000u);
    usage[1].cpuNs += sec / 2;
    usage[1].energyNj = 0;
    model.measured({4, 0, true}, 1);
    model.attribute(usage, {}, 4);
    EXPECT_EQ(usage[1].energyNj, 5'000'000'000u);
}

TEST(EnergyModel, TheKernelsOwnFiguresAreLeftAlone) {
    EnergyModel model;
    std::unordered_map<int32_t, RawUsage> usage{{1, {}}, {2, {}}};
    model.attribute(usage, {}, 0);
    usage[1].cpuNs = sec;
    usage[2].cpuNs = sec;
    usage[2].energyNj = 777;
    model.measured({5, 5, true}, 1);
    EXPECT_FALSE(model.attribute(usage, {{1, 50.0}}, 1));
    EXPECT_EQ(usage[1].energyNj, 0u);
    EXPECT_EQ(usage[2].energyNj, 777u);
}

// ---- through the Monitor, on a recorded powercap tree ----

// A laptop's RAPL zones (package, core, uncore, dram) in a scratch copy the test writes
// to between ticks, four logical CPUs, a process table and a GPU whose clients the test
// sets, all on a clock the test moves by one second a tick.
class MeasuredEnergy : public ::testing::Test {
protected:
    static constexpr uint64_t range = 262'143'328'850;  // max_energy_range_uj of the fixture

    fs::path root;
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>();
    std::shared_ptr<fakes::FakeKernel> kernel = std::make_shared<fakes::FakeKernel>();
    std::shared_ptr<fakes::FakeProcessTable> table = std::make_shared<fakes::FakeProcessTable>();
    std::shared_ptr<fakes::FakeRegistry> registry = std::make_shared<fakes::FakeRegistry>();
    std::unique_ptr<platform::ScopedSystem> guard;
    std::map<int32_t, uint64_t> gpuNs;  // each GPU client's engine time
    uint64_t core = 20'000'000, uncore = 3'000'000;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-energy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::copy(std::string(VELKO_FIXTURES) + "/linux/rapl-intel-laptop/sys", root,
                 fs::copy_options::recursive);
        velko_configure(root.c_str(), nullptr);
        kernel->ticks = std::vector<platform::CPUTicks>(4);
        guard = std::make_unique<platform::ScopedSystem>([this](platform::System& s) {
            s.clock = clock;
            s.kernel = kernel;
            s.processes = table;
            s.registry = registry;
        });
        for (int32_t pid : {10, 20, 30}) table->add(pid, "/usr/bin/worker" + std::to_string(pid));
        // Another user's process: only the counters open to everyone (CPU time among them).
        table->processes[30].openUsage = *table->processes[30].usage;
        table->processes[30].usage.reset();
    }
    void TearDown() override {
        guard.reset();
        velko_configure(nullptr, nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void counter(const char* zone, uint64_t microjoules) {
        std::ofstream(root / "class/powercap" / zone / "energy_uj") << microjoules << "\n";
    }
    void cpuTime(int32_t pid, double seconds) {
        auto& p = table->processes[pid];
        (p.usage ? p.usage : p.openUsage)->userTime += static_cast<uint64_t>(seconds * sec);
    }
    void publishGpu() {
        platform::RegistryEntry card{nlohmann::json{{"model", "Intel Iris Xe"}}, {}};
        for (const auto& [pid, ns] : gpuNs)
            card.children.push_back(
                {{"IOUserClientCreator", "pid " + std::to_string(pid) + ", worker"},
                 {"AppUsage", nlohmann::json::array({{{"accumulatedGPUTime", ns}}})}});
        registry->setEntries("IOAccelerator", {card});
    }
    // One tick a second later on the test's clock; the energy meter wants more than
    // 50 ms of real time between reads.
    Snapshot tick(Monitor& monitor) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        clock->advance(1.0);
        publishGpu();
        counter("intel-rapl:0:0", core);
        counter("intel-rapl:0:1", uncore);
        return monitor.sample(true);
    }
    static std::map<int32_t, double> watts(const Monitor& monitor) {
        std::map<int32_t, double> out;
        for (const auto& p : monitor.processes()) out[p.pid] = p.powerW;
        return out;
    }
};

TEST_F(MeasuredEnergy, ProcessesShareTheMeasuredEnergyByTheirUse) {
    struct Tick {
        const char* what;
        uint64_t coreUj, uncoreUj;   // energy added over the tick
        double cpu10, cpu20, cpu30;  // CPU seconds each process used
        uint64_t gpu10Ns, gpu30Ns;   // GPU time of the two clients
        bool wrapCore;               // the core counter passes its range
        double w10, w20, w30;        // expected watts (1 s ticks)
    };
    const Tick ticks[] = {
        {"half of four CPUs busy: half of the 8 J, by share", 8'000'000, 0, 1.0, 0.5, 0.5, 0, 0,
         false, 2.0, 1.0, 1.0},
        {"the GPU's 2 J by GPU share (a quarter, a half), the CPU's by CPU share", 4'000'000,
         2'000'000, 2.0, 0, 0, 250'000'000, 500'000'000, false, 2.0 + 0.5, 0, 1.0},
        {"a stalled counter: nothing to share, nothing negative", 0, 0, 1.0, 1.0, 1.0, 0, 0, false,
         0, 0, 0},
        {"the core counter wraps: 6 J all the same", 6'000'000, 0, 0, 3.0, 0, 0, 0, true, 0, 4.5,
         0},
    };
    Monitor monitor;
    ASSERT_TRUE(monitor.sample(true).processCount == 3);  // the baseline
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.what);
        if (t.wrapCore) {
            // Set just below the range a tick earlier would have been simpler, but the
            // wrap must happen inside this tick: move the baseline up first.
            core = range - 1'000'000;
            tick(monitor);
            core = t.coreUj - 1'000'000;
        } else {
            core += t.coreUj;
        }
        uncore += t.uncoreUj;
        cpuTime(10, t.cpu10);
        cpuTime(20, t.cpu20);
        cpuTime(30, t.cpu30);
        gpuNs[10] += t.gpu10Ns;
        gpuNs[30] += t.gpu30Ns;
        const Snapshot s = tick(monitor);
        ASSERT_TRUE(s.power.valid);
        const auto w = watts(monitor);
        // Watts over the fake clock's 1 s; the meter's interval is real time, so its
        // power figure is not compared, the energy is.
        EXPECT_NEAR(w.at(10), t.w10, 1e-6);
        EXPECT_NEAR(w.at(20), t.w20, 1e-6);
        EXPECT_NEAR(w.at(30), t.w30, 1e-6);
        for (const auto& p : monitor.processes()) EXPECT_GE(p.powerW, 0.0);
        // What the snapshot's apps add up to is what was shared out.
        double apps = 0;
        for (const auto& app : s.apps) apps += app.powerW();
        EXPECT_NEAR(apps, t.w10 + t.w20 + t.w30, 1e-6);
    }
}

TEST_F(MeasuredEnergy, AProcessThatEndsTakesItsShareAlongAndTheRestKeepTheirs) {
    Monitor monitor;
    monitor.sample(true);
    core += 4'000'000;
    cpuTime(10, 2.0);
    cpuTime(20, 2.0);
    tick(monitor);
    EXPECT_NEAR(watts(monitor).at(20), 2.0, 1e-6);

    table->processes.erase(20);
    core += 4'000'000;
    cpuTime(10, 1.0);
    tick(monitor);
    const auto w = watts(monitor);
    EXPECT_EQ(w.count(20), 0u);
    EXPECT_NEAR(w.at(10), 1.0, 1e-6);  // a quarter of the machine: a quarter of 4 J
    ASSERT_FALSE(monitor.processReader().ended().empty());
    EXPECT_EQ(monitor.processReader().ended().front().sample.pid, 20);
}

TEST_F(MeasuredEnergy, WithoutEnergyCountersNothingIsInvented) {
    fs::remove_all(root / "class/powercap");
    velko_configure(root.c_str(), nullptr);
    Monitor monitor;
    monitor.sample(true);
    cpuTime(10, 4.0);
    const Snapshot s = tick(monitor);
    EXPECT_FALSE(s.power.valid);
    for (const auto& p : monitor.processes()) EXPECT_EQ(p.powerW, 0.0) << p.pid;
}

}  // namespace
}  // namespace velko
