/*
 * Runs ProcessReader against fake processes, clock, commands, sockets and descriptors that the
 * fixture installs as the platform system. Most tests share one cycle: set counters, sample once
 * for a baseline, change the counters, advance the clock, and sample again to read the rates.
 * Because the tests set both the growth and the elapsed time, the expected rates are exact
 * quotients. The later tests check the parsing of nettop output, the id and JSON form of an ended
 * process, and sampling a few pids together with the processes they are grouped with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "ProcInfo.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeCommands.hpp"
#include "fakes/FakeDescriptors.hpp"
#include "fakes/FakeNetwork.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "platform/Apps.hpp"
#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/ProcessReader.hpp"

namespace velko {
namespace {

using fakes::FakeProcess;
using platform::ResourceUsageV6;

// Canned output is registered for this argument list, so it has to stay equal to what the reader
// passes. It asks for one logged sample per process, with raw numbers and just the two byte
// columns.
const std::vector<std::string> nettopArguments{
    "-P", "-L", "1", "-n", "-x", "-J", "bytes_in,bytes_out"};

// Member order matters here. The fakes are built first, since the lambda given to scoped reads
// them; the reader comes last, so it is built with the fakes in place and destroyed before scoped
// is.
class ProcessReaderTest : public ::testing::Test {
protected:
    // Shared with the installed system, so what a test changes here between two samples is what
    // the reader sees on the next one.
    std::shared_ptr<fakes::FakeProcessTable> table = std::make_shared<fakes::FakeProcessTable>();
    // Seconds, like the start times in the tests: a process dated 1'699'999'000 is 1000 seconds
    // old at the first sample.
    std::shared_ptr<fakes::FakeClock> clock = std::make_shared<fakes::FakeClock>(1'700'000'000.0);
    std::shared_ptr<fakes::FakeCommands> commands = std::make_shared<fakes::FakeCommands>();
    // No socket table unless a test gives one: traffic then comes from the tool.
    std::shared_ptr<fakes::FakeNetwork> network = std::make_shared<fakes::FakeNetwork>();
    std::shared_ptr<fakes::FakeDescriptors> descriptors =
        std::make_shared<fakes::FakeDescriptors>();
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.processes = table;
        s.clock = clock;
        s.commands = commands;
        s.network = network;
        s.descriptors = descriptors;
    }};
    ProcessReader reader;

    // Network reading is off unless a test turns it on. The hook's -1 means no answer, and a
    // process without one is responsible for itself unless its session unit says otherwise.
    void SetUp() override {
        reader.netEnabled = false;
        reader.responsiblePid = [](int32_t) { return -1; };
    }

    // The pid must have been added before; at() throws for an unknown one.
    FakeProcess& process(int32_t pid) { return table->processes.at(pid); }
    // Use it only while the process has counters. After usage.reset() there is nothing to refer
    // to.
    ResourceUsageV6& usage(int32_t pid) { return *process(pid).usage; }

    // The result points into the given vector. With find(reader.sample(), pid) that vector dies at
    // the end of the statement, so callers copy the sample with auto or read a field at once.
    static const ProcessSample& find(const std::vector<ProcessSample>& samples, int32_t pid) {
        for (const auto& s : samples)
            if (s.pid == pid) return s;
        // Throwing fails the test at once when the pid is missing, instead of comparing some other
        // process's values.
        throw std::runtime_error("no sample for pid " + std::to_string(pid));
    }
};

// One counter change and the rate it must give: grow runs between two samples that lie seconds
// apart, and field selects the member of the second sample to compare with expected.
struct RateCase {
    const char* what;
    double seconds;
    std::function<void(ResourceUsageV6&)> grow;
    double ProcessSample::*field;
    double expected;
};

TEST_F(ProcessReaderTest, RatesOverTheIntervalSinceThePreviousCall) {
    // Each expected value is growth divided by seconds, in the field's unit. For energy,
    // 3'000'000'000 nJ is 3 J, and 3 J over 1.5 seconds is 2 W.
    const std::vector<RateCase> cases{
        {"user + system time as percent of one core", 2.0,
         [](ResourceUsageV6& u) {
             // 1.0 s of user time and 0.5 s of system time over 2 seconds is 0.75 of a core, so 75
             // percent.
             u.userTime += 1'000'000'000;
             u.systemTime += 500'000'000;
         },
         &ProcessSample::cpu, 75.0},
        {"two full cores", 1.0, [](ResourceUsageV6& u) { u.userTime += 2'000'000'000; },
         &ProcessSample::cpu, 200.0},
        {"energy as watts", 1.5, [](ResourceUsageV6& u) { u.energyNj += 3'000'000'000; },
         &ProcessSample::powerW, 2.0},
        {"billed energy when the kernel's own figure is 0", 1.5,
         [](ResourceUsageV6& u) { u.billedEnergy += 3'000'000'000; }, &ProcessSample::powerW, 2.0},
        {"disk reads", 2.0, [](ResourceUsageV6& u) { u.diskBytesRead += 4096; },
         &ProcessSample::diskReadBps, 2048.0},
        {"disk writes", 4.0, [](ResourceUsageV6& u) { u.diskBytesWritten += 1000; },
         &ProcessSample::diskWriteBps, 250.0},
        {"idle and interrupt wake-ups together", 2.0,
         [](ResourceUsageV6& u) {
             // 30 and 10 make 40 wake-ups, which over 2 seconds is 20 per second.
             u.pkgIdleWakeups += 30;
             u.interruptWakeups += 10;
         },
         &ProcessSample::idleWakeups, 20.0},
    };
    // Each case gets a pid of its own, so its first sample is a true baseline and not a
    // continuation of the case before.
    int32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++pid;
        table->add(pid, "/usr/bin/worker");
        // CPU, disk and wake-up totals start above zero, so a rate worked out from the totals
        // instead of from their growth would miss the expected value.
        usage(pid) = ResourceUsageV6{5'000'000'000, 1'000'000'000, 7, 3, 1 << 20, 10, 20, 0, 0};
        reader.sample();
        c.grow(usage(pid));
        clock->advance(c.seconds);
        auto second = reader.sample();
        EXPECT_DOUBLE_EQ(find(second, pid).*c.field, c.expected);
        table->processes.erase(pid);
    }
}

// A rate needs two readings. Large totals on the first call must therefore show up as totals,
// while the rate fields stay at 0 instead of spreading the whole history over some interval.
TEST_F(ProcessReaderTest, FirstCallHasCountersButNoRates) {
    auto& p = table->add(7, "/usr/bin/vim", 1, 501, 1'699'999'000);
    p.usage =
        ResourceUsageV6{3'000'000'000, 500'000'000, 40, 2, 8 << 20, 1000, 2000, 9'000'000'000, 0};
    p.task = platform::TaskInfo{4};
    auto samples = reader.sample();
    ASSERT_EQ(samples.size(), 1u);
    const auto& s = samples[0];
    EXPECT_EQ(s.cpu, 0);
    EXPECT_EQ(s.powerW, 0);
    EXPECT_EQ(s.diskReadBps, 0);
    EXPECT_EQ(s.diskWriteBps, 0);
    EXPECT_EQ(s.idleWakeups, 0);
    EXPECT_EQ(s.netInBps, 0);
    EXPECT_EQ(s.memory, 8u << 20);
    EXPECT_EQ(s.threads, 4);
    // 3'000'000'000 ns of user time plus 500'000'000 ns of system time is 3.5 seconds.
    EXPECT_DOUBLE_EQ(s.cpuTime, 3.5);
    // This is the running total of bytes written, so it is known from the first call, unlike
    // diskWriteBps.
    EXPECT_EQ(s.diskWritten, 2000u);
    EXPECT_EQ(s.name, "vim");
    EXPECT_EQ(s.path, "/usr/bin/vim");
    EXPECT_DOUBLE_EQ(s.startTime, 1'699'999'000.0);
}

// Each counter is compared with its own predecessor. One that fell gives 0, not a negative or
// wrapped difference, and does not silence the others: disk writes go from 10'000 to 12'000 in 2
// seconds and still give 1000 per second.
TEST_F(ProcessReaderTest, CountersThatWentBackwardsGiveZeroEachOnItsOwn) {
    table->add(9, "/usr/bin/old");
    usage(9) = ResourceUsageV6{9'000'000'000, 0, 500, 0, 1 << 20, 10'000, 10'000, 5'000'000'000, 0};
    reader.sample();
    // The pid now belongs to a younger process with smaller counters, except its disk
    // writes, which already passed the old ones.
    usage(9) = ResourceUsageV6{1'000'000'000, 0, 5, 0, 1 << 20, 100, 12'000, 0, 0};
    clock->advance(2.0);
    auto s = find(reader.sample(), 9);
    EXPECT_EQ(s.cpu, 0);
    EXPECT_EQ(s.powerW, 0);
    EXPECT_EQ(s.diskReadBps, 0);
    EXPECT_EQ(s.idleWakeups, 0);
    EXPECT_DOUBLE_EQ(s.diskWriteBps, 1000.0);
    // The next interval is measured from the new counters again.
    usage(9).userTime += 500'000'000;
    // The lower counters became the baseline although they gave no rate themselves: 0.5 s of CPU
    // time since then, over 1 second, is 50 percent.
    clock->advance(1.0);
    EXPECT_DOUBLE_EQ(find(reader.sample(), 9).cpu, 50.0);
}

// The CPU counter grows by a full second while the clock stands still. Dividing by that interval
// of 0 would give infinity, so the rate has to be 0.
TEST_F(ProcessReaderTest, NoRatesWhenNoTimePassed) {
    table->add(5, "/usr/bin/a");
    reader.sample();
    usage(5).userTime += 1'000'000'000;
    auto s = find(reader.sample(), 5);  // same instant
    EXPECT_EQ(s.cpu, 0);
}

TEST_F(ProcessReaderTest, RefusedCountersGoToThePrivilegedHookOnceInListingOrder) {
    // Deliberately not in numeric order, so that a list sorted by pid would fail the checks below.
    table->listing = std::vector<int32_t>{30, 10, 20, 40};
    for (int32_t pid : {10, 20, 30, 40}) table->add(pid, "/usr/sbin/d" + std::to_string(pid));
    process(30).usage.reset();
    process(10).usage.reset();
    process(40).usage.reset();

    std::vector<std::vector<int32_t>> asked;
    // 2 seconds of CPU time, 4096 bytes of memory and 3 threads, with the remaining counters at 0.
    RawUsage answer{2'000'000'000, 4096, 0, 0, 0, 0, 3};
    // Captures by reference, so a later change to answer shows in the next sample. Pid 40 is left
    // out of the reply on purpose.
    reader.privilegedUsage = [&](const std::vector<int32_t>& pids) {
        asked.push_back(pids);
        return std::map<int32_t, RawUsage>{{30, answer}, {10, answer}};
    };
    auto first = reader.sample();
    ASSERT_EQ(asked.size(), 1u);
    // All refused pids go into a single call. Pid 20 kept its counters and is not asked about.
    EXPECT_EQ(asked[0], (std::vector<int32_t>{30, 10, 40}));
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].pid, 30);  // listing order kept
    EXPECT_EQ(first[0].memory, 4096u);
    EXPECT_EQ(first[0].threads, 3);

    answer.cpuNs += 1'000'000'000;
    clock->advance(2.0);
    auto second = reader.sample();
    EXPECT_EQ(asked.size(), 2u);
    // The hook's counters form a baseline like the kernel's own: 1'000'000'000 ns more over 2
    // seconds is 50 percent.
    EXPECT_DOUBLE_EQ(find(second, 30).cpu, 50.0);
    // Not answered by the helper either: listed, with zeros.
    const auto& unread = find(second, 40);
    EXPECT_EQ(unread.memory, 0u);
    EXPECT_EQ(unread.cpuTime, 0);
    EXPECT_EQ(unread.threads, 0);
}

TEST_F(ProcessReaderTest, NoHookAskedWhenNothingIsRefusedAndZerosWithoutAHook) {
    table->add(1, "/sbin/launchd");
    int calls = 0;
    reader.privilegedUsage = [&](const std::vector<int32_t>&) {
        ++calls;
        return std::map<int32_t, RawUsage>{};
    };
    reader.sample();
    EXPECT_EQ(calls, 0);

    reader.privilegedUsage = nullptr;
    process(1).usage.reset();
    process(1).task = platform::TaskInfo{9};
    auto s = find(reader.sample(), 1);
    // The 9 threads of the task record are not used when no usage counters could be read at all.
    EXPECT_EQ(s.threads, 0);
    EXPECT_EQ(s.memory, 0u);
}

TEST_F(ProcessReaderTest, RefusedProcessKeepsTheCountersOpenToEveryoneUntilTheHookAnswers) {
    table->add(10, "/usr/sbin/daemon");
    process(10).usage.reset();
    process(10).task = platform::TaskInfo{4};
    // CPU time of 1 second and 8192 bytes of memory; the disk counters in this open record are 0.
    process(10).openUsage = ResourceUsageV6{1'000'000'000, 0, 0, 0, 8192, 0, 0, 0, 0};

    // No helper: CPU, memory and threads as the kernel shows them, no disk counters.
    auto first = find(reader.sample(), 10);
    EXPECT_EQ(first.memory, 8192u);
    EXPECT_EQ(first.threads, 4);
    EXPECT_DOUBLE_EQ(first.cpuTime, 1.0);
    process(10).openUsage->userTime += 1'000'000'000;
    clock->advance(2.0);
    EXPECT_DOUBLE_EQ(find(reader.sample(), 10).cpu, 50.0);

    // The helper arrives: its counters win, and the first disk rate against the open
    // counters' zeros would be the whole history at once, so there is none yet.
    RawUsage answer{3'000'000'000, 65536, 0, 50'000'000, 70'000'000, 0, 5};
    // From here on the reply replaces the open counters. Since answer is captured by reference,
    // the growth added further down reaches the reader too.
    reader.privilegedUsage = [&](const std::vector<int32_t>&) {
        return std::map<int32_t, RawUsage>{{10, answer}};
    };
    clock->advance(1.0);
    auto joined = find(reader.sample(), 10);
    EXPECT_EQ(joined.memory, 65536u);
    EXPECT_EQ(joined.threads, 5);
    // CPU time continues across the change of source: it goes from 2 to 3 seconds within 1 second,
    // so 100 percent. The disk counters have no comparable earlier value.
    EXPECT_DOUBLE_EQ(joined.cpu, 100.0);
    EXPECT_EQ(joined.diskReadBps, 0);
    EXPECT_EQ(joined.diskWriteBps, 0);
    // The total is shown at once; just the rate has to wait for a second reading from the same
    // source.
    EXPECT_EQ(joined.diskWritten, 70'000'000u);

    answer.diskRead += 1000;
    answer.diskWrite += 3000;
    clock->advance(1.0);
    auto steady = find(reader.sample(), 10);
    EXPECT_DOUBLE_EQ(steady.diskReadBps, 1000.0);
    EXPECT_DOUBLE_EQ(steady.diskWriteBps, 3000.0);
}

// Of the six pids, three give samples. Pid 4 is dropped because it has no short record, 5 because
// nothing is behind its listing entry, and 6 because the listing does not name it.
TEST_F(ProcessReaderTest, IdentityRecordsAndFallbacks) {
    table->listing = std::vector<int32_t>{1, 2, 3, 4, 5};
    table->add(1, "/usr/bin/stopped");
    process(1).shortBsd->status = ShortBsdInfo::stopped;
    table->add(2, "");
    // Without a path the sample takes the kernel's name and leaves the path empty.
    process(2).path.reset();
    process(2).name = "kworker/0:1";
    table->add(3, "/usr/bin/undated");
    // This removes the source of the start time; the sample then carries the current time instead.
    process(3).bsd.reset();
    table->add(4, "/usr/bin/unidentified");
    process(4).shortBsd.reset();
    // 5 is listed but has gone.
    table->add(6, "/usr/bin/unlisted");
    // Pid 77 is accepted as responsible although the table has no such process. Both 0 and -1
    // leave a process responsible for itself.
    reader.responsiblePid = [](int32_t pid) { return pid == 1 ? 0 : pid == 3 ? 77 : -1; };
    // The value for 99 belongs to no sampled process and adds none; a process missing from this
    // map has a gpu of 0.
    reader.gpuPerProcess = [] { return std::map<int32_t, double>{{3, 12.5}, {99, 1.0}}; };

    auto samples = reader.sample();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_TRUE(samples[0].suspended);
    EXPECT_EQ(samples[0].responsiblePid, 1);  // 0 means none: itself
    EXPECT_EQ(samples[1].path, "");
    EXPECT_EQ(samples[1].name, "kworker/0:1");
    EXPECT_FALSE(samples[1].suspended);
    EXPECT_EQ(samples[1].responsiblePid, 2);
    EXPECT_DOUBLE_EQ(samples[2].startTime, clock->now());
    EXPECT_EQ(samples[2].responsiblePid, 77);
    EXPECT_DOUBLE_EQ(samples[2].gpu, 12.5);
    EXPECT_EQ(samples[0].gpu, 0);
}

TEST_F(ProcessReaderTest, ReusedPidWithANewStartTimeGetsItsOwnPath) {
    table->add(50, "/usr/bin/first", 1, 501, 1'000);
    EXPECT_EQ(find(reader.sample(), 50).path, "/usr/bin/first");
    // Puts another process under the same pid. Its start time of 2'000 instead of 1'000 tells the
    // two apart, so the first one's path must not be carried over.
    table->add(50, "/usr/bin/second", 1, 501, 2'000);
    clock->advance(1);
    auto s = find(reader.sample(), 50);
    EXPECT_EQ(s.path, "/usr/bin/second");
    EXPECT_EQ(s.name, "second");
}

TEST_F(ProcessReaderTest, ExecUnderTheSamePidIsSeenThroughTheKernelName) {
    table->add(60, "/usr/bin/sh", 1, 501, 1'000);
    EXPECT_EQ(find(reader.sample(), 60).name, "sh");
    // exec keeps the pid and start time; the kernel's short name follows the program.
    process(60).path = "/usr/bin/python3";
    // Pid and start time are unchanged, so the new name is the sign that a path remembered from
    // the earlier sample no longer holds.
    process(60).name = "python3";
    clock->advance(1);
    EXPECT_EQ(find(reader.sample(), 60).path, "/usr/bin/python3");
}

TEST_F(ProcessReaderTest, EndedProcessesStayForSixHundredSeconds) {
    table->add(42, "/usr/bin/short-lived", 1, 501, 1'699'999'990);
    table->add(43, "/usr/bin/stays");
    auto first = reader.sample();
    EXPECT_TRUE(reader.ended().empty());

    table->processes.erase(42);
    clock->advance(5);
    // A process counts as ended at the time of the first sample that misses it, since its real end
    // somewhere in the 5 seconds before is not known.
    const Instant endedAt = clock->now();
    reader.sample();
    ASSERT_EQ(reader.ended().size(), 1u);
    // What is kept is the last sample that still saw the process, with all its fields.
    EXPECT_EQ(reader.ended()[0].sample, find(first, 42));
    EXPECT_DOUBLE_EQ(reader.ended()[0].ended, endedAt);
    // It started 10 seconds before the first sample and was missed 5 seconds after it, so it ran
    // for 15 seconds.
    EXPECT_DOUBLE_EQ(reader.ended()[0].ranFor(), endedAt - 1'699'999'990.0);

    // A later end goes to the front.
    table->processes.erase(43);
    clock->advance(100);
    reader.sample();
    ASSERT_EQ(reader.ended().size(), 2u);
    EXPECT_EQ(reader.ended()[0].sample.pid, 43);
    EXPECT_EQ(reader.ended()[1].sample.pid, 42);

    clock->set(endedAt + 600);
    reader.sample();
    ASSERT_EQ(reader.ended().size(), 2u);  // exactly 600 seconds stays
    // Pid 42 is now 601 seconds past its end and goes. Pid 43 ended 100 seconds later, so it is at
    // 501 and stays.
    clock->set(endedAt + 601);
    reader.sample();
    ASSERT_EQ(reader.ended().size(), 1u);
    EXPECT_EQ(reader.ended()[0].sample.pid, 43);
}

TEST_F(ProcessReaderTest, NetworkRatesFromOneRunOfTheTool) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    // The first line is the header. In a data line the pid follows the name's dot, then come bytes
    // in and bytes out.
    commands->respond("/usr/bin/nettop", nettopArguments,
                      ",bytes_in,bytes_out,\nfetch.812,1000,500,\n");
    reader.sample();
    commands->respond("/usr/bin/nettop", nettopArguments,
                      ",bytes_in,bytes_out,\nfetch.812,5000,900,\n");
    clock->advance(2);
    auto s = find(reader.sample(), 812);
    // Bytes in grow from 1000 to 5000 over 2 seconds, and bytes out from 500 to 900, which gives
    // 2000 and 200 per second.
    EXPECT_DOUBLE_EQ(s.netInBps, 2000.0);
    EXPECT_DOUBLE_EQ(s.netOutBps, 200.0);
    // One run per sample: the rate comes from comparing two samples, not from letting the tool
    // measure over time.
    ASSERT_EQ(commands->callsTo("/usr/bin/nettop").size(), 2u);
    EXPECT_DOUBLE_EQ(commands->callsTo("/usr/bin/nettop")[0].timeout, 4.0);

    // Switched off: the tool is not run and traffic counts as (0, 0), so switching it on
    // again starts from there.
    reader.netEnabled = false;
    clock->advance(2);
    s = find(reader.sample(), 812);
    EXPECT_EQ(s.netInBps, 0);
    EXPECT_EQ(commands->callsTo("/usr/bin/nettop").size(), 2u);
}

// A failed run must not cost the process its place in the list; it is sampled as usual, with its
// traffic at 0.
TEST_F(ProcessReaderTest, FailingNetworkToolGivesNoTraffic) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    commands->respond("/usr/bin/nettop", nettopArguments,
                      fakes::CannedRun{"", {}, 0, true, std::nullopt});
    clock->advance(1);
    auto samples = reader.sample();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].netInBps, 0);
}

TEST_F(ProcessReaderTest, NetworkRatesFromTheSocketTable) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    // The socket table counts bytes by socket number. Descriptor 3 of pid 812 refers to socket
    // 7001, and this link is what assigns the bytes to the process.
    descriptors->socket(812, 3, 7001);
    network->socket(7001, 1000, 500);
    reader.sample();
    network->socket(7001, 5000, 900);
    clock->advance(2);
    auto s = find(reader.sample(), 812);
    EXPECT_DOUBLE_EQ(s.netInBps, 2000.0);
    EXPECT_DOUBLE_EQ(s.netOutBps, 200.0);
    EXPECT_TRUE(commands->callsTo("/usr/bin/nettop").empty())
        << "the tool is not run where the table answers";
}

TEST_F(ProcessReaderTest, ATickWithoutNetworkFiguresLeavesTheNextRateOverBothIntervals) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    descriptors->socket(812, 3, 7001);
    network->socket(7001, 1000, 0);
    reader.sample();
    network->socket(7001, 3000, 0);
    // An incomplete table may lack sockets, and their missing bytes would look like a fall in the
    // totals, so this tick gives no figures.
    network->sockets->complete = false;  // cut off
    clock->advance(1);
    auto s = find(reader.sample(), 812);
    EXPECT_EQ(s.netInBps, 0);
    network->sockets->complete = true;
    network->socket(7001, 5000, 0);
    clock->advance(1);
    s = find(reader.sample(), 812);
    EXPECT_DOUBLE_EQ(s.netInBps, 2000.0)
        << "4000 bytes over the two seconds since the last whole table";
}

TEST_F(ProcessReaderTest, ATableReadEveryFewTicksGivesRatesOverTheSpanBetweenItsReads) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    descriptors->socket(812, 3, 7001);
    network->socket(7001, 0, 0);
    reader.sample();
    // Each read of the table costs between two and three ticks' budget from here on.
    clock->cpuStep = 2.5 * SocketTrafficReader::passBudgetFloor;
    struct Tick {
        uint64_t received;  // the socket's total at this tick
        double rate;        // the rate the tick gives
    };
    // At tick 3 the total has risen from 1000 to 7000 since tick 0, and 6000 bytes over 3 seconds
    // is 2000. Dividing by the single second since the previous tick would give 6000.
    const Tick ticks[] = {
        {1000, 1000},  // read: one second
        {7000, 1000},  // not read: the last rate stands
        {7000, 1000},
        {7000, 2000},  // read: 6,000 bytes over the three seconds since the last read
    };
    for (size_t i = 0; i < std::size(ticks); ++i) {
        if (i == 1) {  // a process that starts between two reads
            table->add(900, "/usr/bin/curl");
            descriptors->socket(900, 3, 7100);
            network->socket(7100, 0, 0);
        }
        // Has to be in place before the tick that reads the table. The process had no traffic at
        // the read of tick 0, so its 3000 bytes are spread over the same 3 seconds.
        if (i == 3) network->socket(7100, 3000, 0);
        network->socket(7001, ticks[i].received, 0);
        clock->advance(1);
        auto samples = reader.sample();
        EXPECT_DOUBLE_EQ(find(samples, 812).netInBps, ticks[i].rate) << "tick " << i;
        if (i == 3) {
            EXPECT_DOUBLE_EQ(find(samples, 900).netInBps, 1000.0)
                << "its bytes over the span since the read before it started";
        }
    }
}

TEST_F(ProcessReaderTest, TheTrafficHookIsPreferredAndASourceChangeGivesNoRate) {
    reader.netEnabled = true;
    table->add(812, "/usr/bin/fetch");
    descriptors->socket(812, 3, 7001);
    network->socket(7001, 1000, 0);
    // The hook's figures carry a source label next to the bytes by pid. The total of 900'000 is
    // far from the socket table's 1000, so mixing the two sources would show clearly.
    std::optional<NetTraffic> helper = NetTraffic{{{812, {900'000, 10}}}, "helper"};
    std::vector<int32_t> asked;
    reader.netTraffic = [&](const std::vector<int32_t>& pids) {
        asked = pids;
        return helper;
    };
    reader.sample();
    EXPECT_EQ(asked, std::vector<int32_t>{812});
    helper->bytes[812] = {901'000, 10};
    clock->advance(1);
    // 1000 bytes in one second by the hook's count, while the socket table's total has not moved.
    EXPECT_DOUBLE_EQ(find(reader.sample(), 812).netInBps, 1000.0);

    // The helper stops answering: the socket table's totals are not comparable with its.
    helper.reset();
    clock->advance(1);
    EXPECT_EQ(find(reader.sample(), 812).netInBps, 0);
    network->socket(7001, 1500, 0);
    clock->advance(1);
    // The tick of the change gave no rate but stored the table's 1000 as the new baseline, so 1500
    // one second later gives 500.
    EXPECT_DOUBLE_EQ(find(reader.sample(), 812).netInBps, 500.0);
}

TEST(NetTopReader, ParsesTheToolsLines) {
    auto counters =
        NetTopReader::parse(fakes::cannedFile(VELKO_FIXTURES "/nettop/snapshot.csv").output);
    // Bytes in and bytes out by pid. A field that cannot be read counts as 0 and does not discard
    // its line. The largest value is 2^64 - 1, which a signed integer or a double could not hold
    // exactly.
    const NetTopReader::Counters expected{
        {0, {5120, 4096}},                     // kernel_task
        {812, {1000, 2000}},                   // a name with dots
        {301, {18446744073709551615ull, 77}},  // the full 64-bit range
        {700, {0, 0}},                         // empty and unparsable fields
        {640, {300, 400}},                     // a later line replaces an earlier one
    };
    EXPECT_EQ(counters, expected);
}

TEST(NetTopReader, NothingWithoutDataLines) {
    EXPECT_TRUE(
        NetTopReader::parse(fakes::cannedFile(VELKO_FIXTURES "/nettop/header-only.csv").output)
            .empty());
    EXPECT_TRUE(NetTopReader::parse("").empty());
    // The first line is always the header, even when it looks like data.
    EXPECT_TRUE(NetTopReader::parse("a.1,2,3\n").empty());
}

// No output is registered for the tool, so running it fails, and the reader answers with an empty
// map instead of an error.
TEST(NetTopReader, EmptyWhereTheToolDoesNotExist) {
    auto commands = std::make_shared<fakes::FakeCommands>();
    platform::ScopedSystem scoped{[&](platform::System& s) { s.commands = commands; }};
    EXPECT_TRUE(NetTopReader{}.read().empty());
}

TEST(EndedProcess, IdAndJson) {
    EndedProcess e;
    e.sample.pid = 42;
    e.ended = 7.5;
    // The id joins pid and end time, which tells apart two processes that used the same pid at
    // different times.
    EXPECT_EQ(e.id(), "42-7.5");
    e.ended = 1'700'000'000.0;
    // A large whole number keeps its plain digits and one decimal, with no exponent, and the cases
    // below show no rounding and no stray digits. The same end time thus gives the same text.
    EXPECT_EQ(e.id(), "42-1700000000.0");
    e.ended = 1'700'000'000.125;
    EXPECT_EQ(e.id(), "42-1700000000.125");
    e.ended = 0.1;
    EXPECT_EQ(e.id(), "42-0.1");

    e.sample.name = "vim";
    e.sample.startTime = 1'699'999'000.0;
    nlohmann::json j = e;
    EXPECT_EQ(j.at("ended").get<double>(), e.ended);
    auto back = json::decode<EndedProcess>(j);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // Equal records must have equal hashes, or a hashed container would not find the decoded copy.
    EXPECT_EQ(std::hash<EndedProcess>{}(*back), std::hash<EndedProcess>{}(e));
    // The end time is required: without it decoding gives no value rather than a record that ended
    // at 0.
    j.erase("ended");
    EXPECT_FALSE(json::decode<EndedProcess>(j));
}

// Units of a user's session by pid, for the oldest-member rule.
class UnitApps final : public platform::Apps {
public:
    // Filled directly by the test. The other lookups of this class answer with nothing, so units
    // are the one thing it adds to the grouping.
    std::map<int32_t, platform::ProcessUnit> units;
    std::optional<platform::AppBundle> processBundle(int32_t, Instant,
                                                     const std::string&) override {
        return {};
    }
    std::optional<platform::AppBundle> executableBundle(const std::string&) override { return {}; }
    std::optional<platform::ProcessUnit> processUnit(int32_t pid, Instant) override {
        auto it = units.find(pid);
        // A pid without an entry runs in no unit, so its grouping falls back to the other rules.
        if (it == units.end()) return std::nullopt;
        return it->second;
    }
    std::string sandbox(int32_t, Instant, const std::string&) override { return {}; }
    std::string publisher(const std::string&) override { return {}; }
    std::optional<platform::PackageOrigin> packageOrigin(const std::string&) override { return {}; }
};

// A few processes sampled with what their grouping looks at: the chain of parents, and
// every member of a session unit they run in (the oldest is responsible for the rest);
// the samples are those a whole-table sample gives, the rest of the table is not read.
TEST_F(ProcessReaderTest, SamplesForSomeProcessesTakeTheirParentsAndTheirUnitsMembers) {
    auto apps = std::make_shared<UnitApps>();
    // Installed on top of the fixture's system for this test, with the same fakes plus apps. It is
    // a local, so it ends before the fixture's own.
    platform::ScopedSystem withApps{[&](platform::System& s) {
        s.processes = table;
        s.clock = clock;
        s.commands = commands;
        s.network = network;
        s.descriptors = descriptors;
        s.apps = apps;
    }};
    table->add(1, "/sbin/init", 0, 0);
    table->add(100, "/usr/bin/bash", 1);
    table->add(200, "/usr/bin/python3", 100);
    table->add(300, "/usr/bin/unrelated", 1);
    table->add(400, "/usr/bin/editor", 1, 501, 1'699'000'000);  // the unit's oldest
    table->add(401, "/usr/bin/editor-helper", 400);
    table->add(402, "/usr/bin/node", 1);
    table->add(500, "/usr/bin/other", 300);
    const platform::ProcessUnit unit{platform::ProcessUnit::Kind::sessionApp,
                                     "app-editor-1.scope",
                                     "/user.slice/app.slice/app-editor-1.scope",
                                     "editor",
                                     "",
                                     ""};
    // Pid 402 is a child of 1, not of 400, so the unit is the one link between them.
    for (int32_t pid : {400, 401, 402}) apps->units[pid] = unit;

    // Pid 200 brings in its parents 100 and 1, and 402 brings in 400 and 401 through the unit. Pid
    // 999 does not exist and is passed over; 300 and 500 are related to neither and stay out.
    const auto some = reader.sampleFor({402, 200, 999});
    std::vector<int32_t> pids;
    for (const auto& s : some) pids.push_back(s.pid);
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 100, 200, 400, 401, 402}));  // listing order

    // A second reader with the same settings but no state from the call above, so the comparison
    // is against an independent sample of the whole table.
    ProcessReader whole;
    whole.netEnabled = false;
    whole.responsiblePid = [](int32_t) { return -1; };
    const auto all = whole.sample();
    for (const auto& s : some) {
        const auto& full = find(all, s.pid);
        EXPECT_EQ(s.ppid, full.ppid) << s.pid;
        EXPECT_EQ(s.responsiblePid, full.responsiblePid) << s.pid;
        EXPECT_EQ(s.path, full.path) << s.pid;
    }
    // The hook gives no answer, so the unit decides: 400 has the earliest start time of its three
    // members.
    EXPECT_EQ(find(some, 402).responsiblePid, 400);
    // Its parents are sampled too, but being a child of 100 does not make 100 responsible; without
    // a unit it stands for itself.
    EXPECT_EQ(find(some, 200).responsiblePid, 200);
}

}  // namespace
}  // namespace velko
