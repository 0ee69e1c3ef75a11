#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/System.hpp"
#include "platform/linux/LinuxProcessFiles.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/AppGrouper.hpp"
#include "velko/Monitor.hpp"
#include "velko/ProcessReader.hpp"

extern char** environ;

namespace velko {
namespace {

// A child process, killed and reaped when the guard goes.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

const ProcessSample* find(const std::vector<ProcessSample>& samples, int32_t pid) {
    for (const auto& s : samples)
        if (s.pid == pid) return &s;
    return nullptr;
}

TEST(ProcessReaderLive, BusyAndSleepingChildren) {
    Child busy({"/bin/sh", "-c", "while :; do :; done"});
    Child sleeper({"/bin/sleep", "60"});
    ASSERT_GT(busy.pid(), 0);
    ASSERT_GT(sleeper.pid(), 0);

    // What the kernel itself counted for the busy child over the same interval, so a
    // starved machine (a loaded CI runner) is told apart from a wrong rate.
    auto cpuSeconds = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) {
                stime = std::stod(field);
                break;
            }
        }
        return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    ProcessReader reader;
    const double cpu0 = cpuSeconds(busy.pid());
    const auto wall0 = std::chrono::steady_clock::now();
    reader.sample();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto samples = reader.sample();
    const double actual =
        (cpuSeconds(busy.pid()) - cpu0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() * 100;

    const ProcessSample* b = find(samples, busy.pid());
    const ProcessSample* s = find(samples, sleeper.pid());
    ASSERT_NE(b, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(b->cpu, actual, 15.0);
    if (actual >= 85.0) {  // the child had a core to itself
        EXPECT_GE(b->cpu, 70.0);
        EXPECT_LE(b->cpu, 130.0);
    }
    EXPECT_LT(s->cpu, 5.0);
    EXPECT_EQ(b->ppid, ::getpid());
    EXPECT_EQ(s->name, "sleep");
    EXPECT_GT(s->memory, 0u);
    EXPECT_GE(s->threads, 1);

    auto groups = AppGrouper::group(samples);
    for (const ProcessSample* p : {b, s}) {
        ASSERT_FALSE(p->path.empty());
        const AppGroup* found = nullptr;
        for (const auto& g : groups)
            for (const auto& q : g.processes)
                if (q.pid == p->pid) found = &g;
        ASSERT_NE(found, nullptr);
        // The distribution's own programs belong to the system group; others stand alone.
        const bool packaged = platform::system().apps->packageOrigin(p->path).has_value();
        EXPECT_EQ(found->id, packaged ? AppGrouper::systemKey() : "exe:" + p->path);
    }
}

TEST(ProcessReaderLive, OneReadOfAProcessAnswersLikeTheSeparateQueries) {
    auto table = platform::linux::makeProcessTable(platform::HostPaths{});
    for (int32_t pid : {static_cast<int32_t>(::getpid()), 1}) {
        SCOPED_TRACE(pid);
        auto record = table->processRecord(pid);
        EXPECT_EQ(record.shortBsd, table->shortBsdInfo(pid));
        EXPECT_EQ(record.bsd, table->bsdInfo(pid));
        EXPECT_EQ(record.name, table->processName(pid));
        ASSERT_TRUE(record.task);
        EXPECT_GE(record.task->threadCount, 1);
        EXPECT_EQ(record.usage.has_value(), table->resourceUsageV6(pid).has_value());

        // Who the process is, without its counters: the same parent, state, start, name
        // and thread count (our own process and init: their real and effective users agree).
        auto identity = table->identityRecord(pid);
        EXPECT_EQ(identity.shortBsd, record.shortBsd);
        EXPECT_EQ(identity.bsd, record.bsd);
        EXPECT_EQ(identity.name, record.name);
        EXPECT_EQ(identity.task, record.task);
        EXPECT_FALSE(identity.usage || identity.openUsage || identity.scheduled);
    }
    for (auto gone : {table->processRecord(999'999'999), table->identityRecord(999'999'999)})
        EXPECT_FALSE(gone.shortBsd || gone.bsd || gone.task || gone.usage || gone.name);
}

TEST(ProcessReaderLive, AnIdentityOnlyLookGroupsLikeTheFullOne) {
    // A sleeping child of ours and the processes its grouping looks at: the same
    // processes, parents, names, paths, starts and apps either way, and no counters in
    // the brief look.
    Child sleeper({"/bin/sleep", "60"});
    ASSERT_GT(sleeper.pid(), 0);
    ProcessReader full;
    full.netEnabled = false;
    ProcessReader brief;
    brief.identityOnly = true;
    const auto a = full.sampleFor({sleeper.pid()});
    const auto b = brief.sampleFor({sleeper.pid()});
    ASSERT_EQ(a.size(), b.size());
    ASSERT_NE(find(a, sleeper.pid()), nullptr);
    ASSERT_NE(find(a, ::getpid()), nullptr);  // its parent
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].pid);
        EXPECT_EQ(b[i].pid, a[i].pid);
        EXPECT_EQ(b[i].ppid, a[i].ppid);
        EXPECT_EQ(b[i].name, a[i].name);
        EXPECT_EQ(b[i].path, a[i].path);
        EXPECT_EQ(b[i].startTime, a[i].startTime);
        EXPECT_EQ(b[i].responsiblePid, a[i].responsiblePid);
        EXPECT_EQ(b[i].memory, 0u);
        EXPECT_EQ(b[i].threads, 0);
    }
    EXPECT_GT(find(a, sleeper.pid())->memory, 0u);
    auto appOf = [](const std::vector<ProcessSample>& samples) {
        std::map<int32_t, std::string> out;
        for (const auto& g : AppGrouper::group(samples))
            for (const auto& p : g.processes) out[p.pid] = g.id;
        return out;
    };
    EXPECT_EQ(appOf(b), appOf(a));
}

// The busy child's CPU percent over a warm sample of `seconds`, and what the kernel
// counted for it over the whole warm sample (both ticks and the wait between).
std::pair<double, double> warmRateAndKernelCount(pid_t pid, double seconds) {
    auto ticks = [](pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double sum = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14 || i == 15) sum += std::stod(field);
            if (i == 15) break;
        }
        return sum;
    };
    Monitor monitor;
    monitor.wait = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    const double before = ticks(pid);
    const auto start = std::chrono::steady_clock::now();
    monitor.warmSample(true, seconds);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double kernel =
        (ticks(pid) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall * 100;
    for (const auto& p : monitor.processes())
        if (p.pid == pid) return {p.cpu, kernel};
    return {-1, kernel};
}

TEST(ProcessReaderLive, AShortWarmIntervalAgreesWithTheSecondLongOne) {
    Child busy({"/bin/sh", "-c", "while :; do :; done"});
    ASSERT_GT(busy.pid(), 0);
    const double tick =
        100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));  // one tick, in percent of a second
    for (double seconds : {0.25, 1.0}) {
        SCOPED_TRACE(seconds);
        auto [rate, kernel] = warmRateAndKernelCount(busy.pid(), seconds);
        ASSERT_GE(rate, 0) << "the busy child was not sampled";
        // Within two clock ticks over the interval, plus the time a tick itself takes,
        // when the child had a core to itself; on a machine too loaded to give it one,
        // its share over the reader's interval and over the whole stretch differ more.
        if (kernel >= 90.0)
            EXPECT_NEAR(rate, kernel, 2 * tick / seconds + 5.0);
        else
            EXPECT_NEAR(rate, kernel, 2 * tick / seconds + 30.0);
    }
}

// A child that burns about 30 ms of CPU for every byte written to its pipe, answers a
// byte when done, and sleeps otherwise; closing the pipe ends it.
class Worker {
public:
    Worker() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(in[1]);
            ::close(out[0]);
            (void)!::write(out[1], "r", 1);
            char c;
            while (::read(in[0], &c, 1) == 1) {
                timespec start{}, now{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
                do ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                while ((now.tv_sec - start.tv_sec) * 1'000'000'000L +
                           (now.tv_nsec - start.tv_nsec) <
                       30'000'000L);
                (void)!::write(out[1], "d", 1);
            }
            ::_exit(0);
        }
        ::close(in[0]);
        ::close(out[1]);
        write_ = in[1];
        done_ = out[0];
        char ready;
        if (::read(done_, &ready, 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep in its read
    }
    ~Worker() {
        if (write_ >= 0) ::close(write_);
        if (done_ >= 0) ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    pid_t pid() const { return pid_; }
    // One round of work, waited for; then a moment for the child to be asleep again.
    bool work() {
        char c;
        if (::write(write_, "w", 1) != 1 || ::read(done_, &c, 1) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    }

private:
    pid_t pid_ = -1;
    int write_ = -1;
    int done_ = -1;
};

uint64_t cpuNs(const platform::ProcessRecord& r) {
    return r.usage ? r.usage->userTime + r.usage->systemTime : 0;
}

TEST(ProcessReaderLive, AQuietProcessIsReadAgainOnceItRuns) {
    auto table = platform::linux::makeProcessTable(platform::HostPaths{});
    Worker worker;
    ASSERT_GT(worker.pid(), 0);
    auto first = table->processRecord(worker.pid());
    ASSERT_TRUE(first.usage);
    auto again = table->processRecord(worker.pid());
    EXPECT_EQ(cpuNs(again), cpuNs(first));
    EXPECT_EQ(again.shortBsd, first.shortBsd);

    // Each round of work is 30 ms of CPU, three clock ticks: the record must show it.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(worker.work());
        auto after = table->processRecord(worker.pid());
        ASSERT_TRUE(after.usage);
        EXPECT_GE(cpuNs(after), cpuNs(first) + 20'000'000ull * static_cast<uint64_t>(round + 1))
            << "round " << round;
    }
}

TEST(ProcessReaderLive, AQuietProcessHandedToANewParentShowsIt) {
    auto table = platform::linux::makeProcessTable(platform::HostPaths{});
    int toTest[2], toMiddle[2];
    ASSERT_EQ(::pipe(toTest), 0);
    ASSERT_EQ(::pipe(toMiddle), 0);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) ::pause();
        }
        (void)!::write(toTest[1], &grandchild, sizeof grandchild);
        char c;
        (void)!::read(toMiddle[0], &c, 1);  // until the test lets it end
        ::_exit(0);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(::read(toTest[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    table->listAllPids();
    auto before = table->processRecord(grandchild);
    ASSERT_TRUE(before.bsd);
    EXPECT_EQ(before.bsd->ppid, middle);
    EXPECT_EQ(table->processRecord(grandchild).bsd->ppid, middle);  // quiet: answered again

    (void)!::write(toMiddle[1], "x", 1);
    ::waitpid(middle, nullptr, 0);
    table->listAllPids();
    auto after = table->processRecord(grandchild);
    ::kill(grandchild, SIGKILL);
    ASSERT_TRUE(after.bsd);
    EXPECT_NE(after.bsd->ppid, middle);
    for (int fd : {toTest[0], toTest[1], toMiddle[0], toMiddle[1]}) ::close(fd);
}

// The "Threads:" count of a status text.
int threadsIn(const std::string& status) {
    auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

TEST(LinuxProcessFiles, KeptFilesAnswerAfreshAndFollowTheirProcess) {
    using platform::linux::LinuxProcessFiles;
    LinuxProcessFiles files("/proc", 16);
    const int32_t self = ::getpid();
    const LinuxProcessFiles::Wanted all{true, true, true, true};

    auto before = files.read(self, all);
    ASSERT_TRUE(before[LinuxProcessFiles::stat] && before[LinuxProcessFiles::status] &&
                before[LinuxProcessFiles::io]);
    EXPECT_EQ(files.keptProcesses(), 1u);
    int threads = threadsIn(*before[LinuxProcessFiles::status]);
    {
        // A kept descriptor reads the process as it is now, not as it was at the open.
        bool stop = false;
        std::thread extra([&] {
            while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        });
        auto during = files.read(self, all);
        __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
        extra.join();
        ASSERT_TRUE(during[LinuxProcessFiles::status]);
        EXPECT_EQ(threadsIn(*during[LinuxProcessFiles::status]), threads + 1);
    }

    // A process that has gone reads as nothing, and its files are let go.
    int32_t gonePid;
    {
        Child child({"/bin/sleep", "60"});
        gonePid = child.pid();
        ASSERT_TRUE(files.read(gonePid, all)[LinuxProcessFiles::stat]);
        EXPECT_EQ(files.keptProcesses(), 2u);
    }
    auto gone = files.read(gonePid, all);
    EXPECT_FALSE(gone[LinuxProcessFiles::stat] || gone[LinuxProcessFiles::status] ||
                 gone[LinuxProcessFiles::io]);
    EXPECT_EQ(files.keptProcesses(), 1u);
    files.keepOnly({});
    EXPECT_EQ(files.keptProcesses(), 0u);

    // Past the bound, files are read and closed again.
    LinuxProcessFiles none("/proc", 0);
    EXPECT_TRUE(none.read(self, all)[LinuxProcessFiles::stat]);
    EXPECT_EQ(none.keptProcesses(), 0u);
}

TEST(LinuxProcessFiles, ReleasedFilesAreOpenedAgainWhenReadAndTheBudgetHolds) {
    using platform::linux::LinuxProcessFiles;
    const int32_t self = ::getpid();
    const LinuxProcessFiles::Wanted all{true, true, true, true};
    LinuxProcessFiles files("/proc", 6);
    ASSERT_TRUE(files.read(self, all)[LinuxProcessFiles::stat]);
    EXPECT_EQ(files.keptDescriptors(), 4u);
    files.release(self, {true, true, true, false});
    EXPECT_EQ(files.keptDescriptors(), 1u);
    EXPECT_EQ(files.keptProcesses(), 1u);
    auto again = files.read(self, all);
    EXPECT_TRUE(again[LinuxProcessFiles::status] && again[LinuxProcessFiles::schedstat]);
    EXPECT_EQ(files.keptDescriptors(), 4u);
    // A second process finds two descriptors left in the budget of six.
    ASSERT_TRUE(files.read(1, all)[LinuxProcessFiles::stat]);
    EXPECT_EQ(files.keptDescriptors(), 6u);
    files.release(self, all);
    files.release(1, all);
    EXPECT_EQ(files.keptDescriptors(), 0u);
    EXPECT_EQ(files.keptProcesses(), 0u);
}

// The table reads schedstat of every process first, then the other three of those that ran.
void readLikeTheTable(platform::linux::LinuxProcessFiles& files, int32_t pid) {
    files.read(pid, {false, false, false, true});
    files.read(pid, {true, true, true, false});
}

TEST(LinuxProcessFiles, ATightBudgetKeepsOneSchedstatForEveryLiveProcessFirst) {
    using platform::linux::LinuxProcessFiles;
    // At a descriptor limit of 1,024 there is still a budget worth having.
    EXPECT_GE(LinuxProcessFiles::maxDescriptorsFor(1024), 768u);
    EXPECT_EQ(LinuxProcessFiles::maxDescriptorsFor(64), 0u);

    Child a({"/bin/sleep", "60"});
    Child b({"/bin/sleep", "60"});
    ASSERT_GT(a.pid(), 0);
    ASSERT_GT(b.pid(), 0);
    const std::vector<int32_t> pids{::getpid(), a.pid(), b.pid(), 1};
    LinuxProcessFiles files("/proc", 6);
    files.keepOnly({pids.begin(), pids.end()});
    for (int32_t pid : pids) readLikeTheTable(files, pid);
    // Four schedstat files and two others, not all four files of the first process and
    // two of the second.
    EXPECT_EQ(files.keptDescriptors(), 6u);
    EXPECT_EQ(files.keptProcesses(), 4u);
    for (int32_t pid : pids)
        EXPECT_TRUE(files.read(pid, {false, false, false, true})[LinuxProcessFiles::schedstat]);
    EXPECT_EQ(files.keptDescriptors(), 6u);
}

TEST(LinuxProcessFiles, WithoutSchedstatTheWholeBudgetGoesToTheOtherFiles) {
    using platform::linux::LinuxProcessFiles;
    // A kernel built without schedstats: no place is held for files that never open.
    char pattern[] = "/tmp/velko-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    for (const char* pid : {"10", "11"}) {
        std::filesystem::create_directories(root / pid);
        for (const char* name : {"stat", "status", "io"})
            std::ofstream(root / pid / name) << name << "\n";
    }
    {
        LinuxProcessFiles files(root.string(), 6);
        files.keepOnly({10, 11});
        readLikeTheTable(files, 10);
        readLikeTheTable(files, 11);
        EXPECT_EQ(files.keptDescriptors(), 6u);
        EXPECT_EQ(files.keptProcesses(), 2u);
    }
    std::filesystem::remove_all(root);
}

TEST(LinuxProcessFiles, TextsOfEverySizeComeWholeAndTheFolderNamesItsOwner) {
    using platform::linux::LinuxProcessFiles;
    char pattern[] = "/tmp/velko-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "10");
    // Around the first read's page: empty, one byte short of it, exactly it, several.
    const std::string stat(4095, 's'), status(10'000, 'u'), schedstat(4096, 'c');
    std::ofstream(root / "10" / "stat") << stat;
    std::ofstream(root / "10" / "status") << status;
    std::ofstream(root / "10" / "io");
    std::ofstream(root / "10" / "schedstat") << schedstat;
    {
        LinuxProcessFiles files(root.string(), 0);
        const auto texts = files.read(10, {true, true, true, true});
        EXPECT_EQ(texts[LinuxProcessFiles::stat], stat);
        EXPECT_EQ(texts[LinuxProcessFiles::status], status);
        EXPECT_EQ(texts[LinuxProcessFiles::io], "");
        EXPECT_EQ(texts[LinuxProcessFiles::schedstat], schedstat);
        EXPECT_EQ(files.owner(10), ::geteuid());
        EXPECT_EQ(files.owner(11), std::nullopt);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velko
