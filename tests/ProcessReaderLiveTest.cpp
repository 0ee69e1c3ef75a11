#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/System.hpp"
#include "platform/linux/LinuxSystem.hpp"
#include "velko/AppGrouper.hpp"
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

    ProcessReader reader;
    reader.sample();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto samples = reader.sample();

    const ProcessSample* b = find(samples, busy.pid());
    const ProcessSample* s = find(samples, sleeper.pid());
    ASSERT_NE(b, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(b->cpu, 70.0);
    EXPECT_LE(b->cpu, 130.0);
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
        EXPECT_EQ(found->id, "exe:" + p->path);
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
    }
    auto gone = table->processRecord(999'999'999);
    EXPECT_FALSE(gone.shortBsd || gone.bsd || gone.task || gone.usage || gone.name);
}

}  // namespace
}  // namespace velko
