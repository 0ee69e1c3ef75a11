/*
 * Checks how /proc is turned into the process facts that the rest of the program reads through
 * ProcInfo. The parsers are tested first on inline text, then a table over a fixture tree, then
 * one over the running machine with real child processes. Both fixture classes install their table
 * in a ScopedSystem member, which is what makes the static ProcInfo calls reach it. Across the
 * levels the same rule is tested: missing, damaged or refused data gives an empty result, not a
 * made-up figure.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ProcInfo.hpp"
#include "platform/System.hpp"
#include "platform/linux/LinuxFacts.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- parsers on inline text ------------------------------------------------------

TEST(LinuxProcParsers, StatFieldsStartAfterTheLastParenthesis) {
    // What follows the state letter: parent 1, then user and system ticks 1234 and 566, 4 threads
    // and the start tick 123456. The fields between them are filler that the parser must step
    // over.
    const std::string tail =
        " 1 4242 1 0 -1 4194560 100 0 0 0 1234 566 0 0 20 0 4 0 123456 12345678 900 "
        "18446744073709551615 1 1\n";
    struct Case {
        std::string comm;
        char state;
    };
    // A process may put spaces and parentheses in its name. Searching for the first closing
    // parenthesis would cut ") )(" short and shift each later field.
    for (const auto& c :
         {Case{"bash", 'S'}, Case{"my (odd) app", 'R'}, Case{") )(", 'Z'}, Case{"a b c", 't'}}) {
        auto f = parseStat("4242 (" + c.comm + ") " + std::string(1, c.state) + tail);
        ASSERT_TRUE(f) << c.comm;
        EXPECT_EQ(*f, (StatFields{c.state, 1, 1234, 566, 4, 123456})) << c.comm;
    }
    // Empty, too short, without parentheses, a parent that is no number, and a state of two
    // letters. The last three run on to the start tick, so their length is not what gets them
    // refused.
    for (const char* bad :
         {"", "4242 (x) S 1 2 3", "4242 x S 1 4242 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 5",
          "4242 (x) S one 4242 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 5",
          "4242 (x) SS 1 4242 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 5"})
        EXPECT_FALSE(parseStat(bad)) << bad;
}

TEST(LinuxProcParsers, StatusGivesOwnerStateAndMemory) {
    const char* full =
        "Name:\tvim\nState:\tS (sleeping)\nPPid:\t812\nUid:\t1000\t0\t0\t0\nVmRSS:\t 9000 kB\n"
        "RssAnon:\t    8192 kB\nRssFile:\t 800 kB\nRssShmem:\t 512 kB\nVmSwap:\t 1024 "
        "kB\nThreads:\t3\n"
        "voluntary_ctxt_switches:\t77\nnonvoluntary_ctxt_switches:\t5\n";
    auto s = parseStatus(full);
    ASSERT_TRUE(s);
    // The first Uid column, the real user, is taken: 1000 and not the effective 0. Sizes go from
    // kB to bytes, and the resident total and the file pages are not used. The count of 77 also
    // shows that the key is matched whole, since the nonvoluntary line ends in the same words.
    EXPECT_EQ(*s, (StatusFields{'S', 812, 1000, 3, 8192 * 1024, 512 * 1024, 1024 * 1024, 77}));

    // A zombie or a kernel thread has no memory lines.
    auto zombie = parseStatus("State:\tZ (zombie)\nPPid:\t1\nUid:\t0\t0\t0\t0\nThreads:\t1\n");
    ASSERT_TRUE(zombie);
    // Absent memory lines and an absent switch count read as zero.
    EXPECT_EQ(*zombie, (StatusFields{'Z', 1, 0, 1, 0, 0, 0, 0}));

    // Unlike the absent lines above, a missing Uid or PPid, or a value that is no number, gives no
    // result at all.
    for (const char* bad :
         {"", "State:\tS (sleeping)\nPPid:\t1\n", "State:\tS\nUid:\t0\t0\t0\t0\n",
          "State:\tS\nPPid:\t1\nUid:\tx\n", "State:\tS\nPPid:\t1\nUid:\t0\nRssAnon:\tlots kB\n"})
        EXPECT_FALSE(parseStatus(bad)) << bad;
}

TEST(LinuxProcParsers, IoAndBootTime) {
    auto io = parseIo(
        "rchar: 5\nwchar: 6\nread_bytes: 4096000\nwrite_bytes: 81920\ncancelled_write_bytes: 1\n");
    // The keys are matched whole: cancelled_write_bytes ends in write_bytes, and its 1 must not
    // replace 81920.
    EXPECT_EQ(io, (IoFields{4096000, 81920}));
    // One counter without the other is refused, so a missing write count cannot pass for zero.
    EXPECT_FALSE(parseIo("rchar: 5\nread_bytes: 10\n"));
    EXPECT_FALSE(parseIo(""));

    EXPECT_EQ(parseBootSeconds("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"),
              1'700'000'000u);
    // A longer key that begins with btime does not count.
    EXPECT_FALSE(parseBootSeconds("cpu  1 2 3\nbtimex 5\n"));
}

// Linux has more states than the BSD set, so several share one: uninterruptible and idle count as
// sleeping, a tracing stop as stopped, and a dead process as a zombie.
TEST(LinuxProcParsers, StateLettersBecomeBsdStatuses) {
    struct Case {
        char letter;
        uint32_t status;
    };
    for (auto c : {Case{'R', ShortBsdInfo::running}, Case{'S', ShortBsdInfo::sleeping},
                   Case{'D', ShortBsdInfo::sleeping}, Case{'I', ShortBsdInfo::sleeping},
                   Case{'T', ShortBsdInfo::stopped}, Case{'t', ShortBsdInfo::stopped},
                   Case{'Z', ShortBsdInfo::zombie}, Case{'X', ShortBsdInfo::zombie}})
        EXPECT_EQ(bsdStatus(c.letter), c.status) << c.letter;
}

TEST(LinuxProcParsers, SmallPieces) {
    // Selects the process directories among the entries of /proc. Zero, a leading zero, trailing
    // letters and a number too large for int32_t are refused.
    for (auto [name, pid] :
         std::vector<std::pair<std::string, std::optional<int32_t>>>{{"1", 1},
                                                                     {"4242", 4242},
                                                                     {"self", std::nullopt},
                                                                     {"0", std::nullopt},
                                                                     {"012", std::nullopt},
                                                                     {"12a", std::nullopt},
                                                                     {"", std::nullopt},
                                                                     {"99999999999", std::nullopt}})
        EXPECT_EQ(parsePid(name), pid) << name;

    using Strings = std::vector<std::string>;
    // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. Each
    // NUL closes an argument, so two in a row give an empty argument and the final one does not
    // open another.
    EXPECT_EQ(splitNulList("a\0-l\0\0b\0"s), (Strings{"a", "-l", "", "b"}));
    // A process can overwrite its command line with text that has no NUL; that text is then one
    // argument.
    EXPECT_EQ(splitNulList("postgres: writer"), (Strings{"postgres: writer"}));
    EXPECT_EQ(splitNulList(""), Strings{});

    EXPECT_EQ(executablePath("/usr/bin/vim (deleted)", true), "/usr/bin/vim");
    // A file's real name may end in " (deleted)", so the suffix is cut when the flag is true and
    // kept otherwise.
    EXPECT_EQ(executablePath("/home/u/trap (deleted)", false), "/home/u/trap (deleted)");
    EXPECT_EQ(executablePath("/usr/bin/vim", true), "/usr/bin/vim");

    EXPECT_EQ(ticksToNs(1234, 100), 12'340'000'000u);
    EXPECT_EQ(ticksToNs(3, 250), 12'000'000u);
    // The product would overflow 64 bits, so the result stays at the maximum and does not wrap to
    // a small time.
    EXPECT_EQ(ticksToNs(~0ULL, 100), ~0ULL);
}

TEST(LinuxProcParsers, RecordsFromParsedFiles) {
    StatFields stat{'S', 7, 250, 150, 2, 123456};
    // 123456 ticks at 100 per second are 1234.56 s after boot: 1234 whole seconds are added to the
    // boot time, and the rest becomes 560000 µs.
    auto bsd = bsdRecord(stat, 1'700'000'000, 100);
    EXPECT_EQ(bsd, (BsdInfo{7, 1'700'001'234, 560'000}));

    StatusFields status{'T', 7, 1000, 2, 8192, 512, 1024, 42};
    EXPECT_EQ(shortBsdRecord(status), (ShortBsdInfo{7, ShortBsdInfo::stopped, 1000}));

    // 250 ticks at 100 per second are 2.5 s of user time. The footprint is anonymous memory plus
    // swap, 8192 + 1024; the 512 of shared memory is left out. The 42 voluntary switches serve as
    // the wakeups, and the energy fields stay zero.
    auto u = resourceUsage(stat, status, IoFields{10, 20}, 100);
    EXPECT_EQ(u, (ResourceUsageV6{.userTime = 2'500'000'000,
                                  .systemTime = 1'500'000'000,
                                  .pkgIdleWakeups = 42,
                                  .interruptWakeups = 0,
                                  .physFootprint = 8192 + 1024,
                                  .diskBytesRead = 10,
                                  .diskBytesWritten = 20,
                                  .energyNj = 0,
                                  .billedEnergy = 0}));
}

TEST(LinuxFactsParsers, UidMinOfLoginDefs) {
    struct Case {
        const char* text;
        std::optional<uint32_t> uid;
    };
    // The key has to be the whole first word, so comments, SYS_UID_MIN and UID_MINIMUM do not
    // match. Leading blanks and a carriage return are tolerated, and when the key is repeated the
    // last line wins.
    for (auto c :
         {Case{"UID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000}, Case{"  UID_MIN 500\r\n", 500},
          Case{"#UID_MIN 10\nSYS_UID_MIN 100\nSUB_UID_MIN 100000\n", std::nullopt},
          Case{"UID_MIN 1000\nUID_MIN 1500\n", 1500}, Case{"UID_MIN lots\n", std::nullopt},
          Case{"UID_MINIMUM 5\n", std::nullopt}, Case{"", std::nullopt}})
        EXPECT_EQ(parseUidMin(c.text), c.uid) << c.text;
}

// ---- a fixture /proc tree -------------------------------------------------------

std::string fixture(const char* scenario) {
    return std::string(VELKO_FIXTURES) + "/linux/" + scenario;
}

// Fixture times are in ticks but the table converts them with this machine's rate, so the expected
// values have to use it too.
uint64_t hz() { return static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)); }

// The members depend on their order: the table is built from the paths, and the system hook then
// installs that table.
class LinuxProcessFixture : public ::testing::Test {
protected:
    HostPaths paths{fixture("processes") + "/proc", "/nonexistent", fixture("processes") + "/etc"};
    std::shared_ptr<ProcessTable> table = makeProcessTable(paths);
    ScopedSystem system{[this](System& s) { s.processes = table; }};
};

TEST_F(LinuxProcessFixture, ListsTheNumericEntries) {
    auto pids = ProcInfo::allPids();
    // Sorted because a directory on disk may be listed in any order.
    std::sort(pids.begin(), pids.end());  // a fixture directory has no kernel order
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 4242, 4300, 4400}));
}

TEST_F(LinuxProcessFixture, IdentityOfEachProcess) {
    EXPECT_EQ(ProcInfo::path(4242), "/opt/odd app/bin/python3.11");
    // With a path the name is its last component; with an empty path, as two lines further down,
    // it is the one the kernel keeps.
    EXPECT_EQ(ProcInfo::name(4242, ProcInfo::path(4242)), "python3.11");
    EXPECT_EQ(ProcInfo::path(4300), "");  // a zombie has no executable
    EXPECT_EQ(ProcInfo::name(4300, ""), "defunct");
    EXPECT_EQ(ProcInfo::name(4242, ""), "my (odd) app");

    // The start is split as in bsdRecord. At 100 ticks per second, 123456 leaves 56 ticks, or
    // 560000 µs.
    EXPECT_EQ(ProcInfo::bsdInfo(4242),
              (BsdInfo{1, 1'700'000'000 + 123456 / hz(), 123456 % hz() * 1'000'000 / hz()}));
    EXPECT_EQ(ProcInfo::parent(4300), 4242);
    EXPECT_EQ(ProcInfo::shortBsdInfo(4242), (ShortBsdInfo{1, ShortBsdInfo::running, 1000}));
    EXPECT_EQ(ProcInfo::shortBsdInfo(4300), (ShortBsdInfo{4242, ShortBsdInfo::zombie, 1000}));
    EXPECT_EQ(ProcInfo::shortBsdInfo(4400), (ShortBsdInfo{1, ShortBsdInfo::stopped, 0}));
    EXPECT_EQ(ProcInfo::shortBsdInfo(1), (ShortBsdInfo{0, ShortBsdInfo::sleeping, 0}));
    EXPECT_EQ(ProcInfo::cwd(4242), "/home/dev/project");
    EXPECT_EQ(ProcInfo::cwd(4300), std::nullopt);
}

TEST_F(LinuxProcessFixture, CountersAndTheirRefusal) {
    auto u = ProcInfo::usage(4242);
    ASSERT_TRUE(u);
    // User and system ticks are added before the conversion, and the footprint is again anonymous
    // memory plus swap.
    EXPECT_EQ(*u, (RawUsage{ticksToNs(1234 + 566, hz()), (8192 + 1024) * 1024ULL, 0, 4'096'000,
                            81'920, 42, 4}));

    auto zombie = ProcInfo::usage(4300);
    ASSERT_TRUE(zombie);
    // A zombie can still be queried; it just holds no memory.
    EXPECT_EQ(zombie->footprint, 0u);

    EXPECT_FALSE(ProcInfo::usage(4400));  // its io file is kept from us

    // The sampling pass keeps what stat and status show everyone for such a process.
    const auto refused = table->processRecord(4400);
    EXPECT_FALSE(refused.usage);
    ASSERT_TRUE(refused.openUsage);
    EXPECT_EQ(refused.openUsage->physFootprint, (2048 + 0 + 0) * 1024ULL);
    EXPECT_EQ(refused.openUsage->userTime + refused.openUsage->systemTime,
              ticksToNs(30 + 40, hz()));
    // The disk counters come from the refused io file, so they stay zero here.
    EXPECT_EQ(refused.openUsage->diskBytesRead + refused.openUsage->diskBytesWritten, 0u);
    EXPECT_EQ(refused.task, (TaskInfo{2}));
    const auto readable = table->processRecord(4242);
    EXPECT_TRUE(readable.usage);
    // A record carries one of the two, so a caller can tell full figures from partial ones.
    EXPECT_FALSE(readable.openUsage);
    // Despite its name this returns a pair in seconds, user time first and system time second.
    auto times = ProcInfo::userTime(4400);
    ASSERT_TRUE(times);
    EXPECT_DOUBLE_EQ(times->first, 30.0 / static_cast<double>(hz()));
    EXPECT_DOUBLE_EQ(times->second, 40.0 / static_cast<double>(hz()));
}

TEST_F(LinuxProcessFixture, OnlyASingleThreadedProcessCarriesItsSchedulerCount) {
    EXPECT_EQ(table->processRecord(1).scheduled, (SchedulerCount{218689552, 939}));
    // Answered again from its kept record while it has not run: the same count.
    EXPECT_EQ(table->processRecord(1).scheduled, (SchedulerCount{218689552, 939}));
    // schedstat is the main thread's: it says nothing of what the other three did.
    EXPECT_EQ(table->processRecord(4242).scheduled, std::nullopt);
    // The absent scheduler count does not make the rest of the record fail.
    EXPECT_TRUE(table->processRecord(4242).usage);
}

TEST_F(LinuxProcessFixture, ArgumentsFromCmdlineAndEnviron) {
    // The empty argument between "http.server" and "--bind" is kept, or the later ones would move
    // up.
    EXPECT_EQ(ProcInfo::arguments(4242),
              (ProcessArguments{{"python3", "-m", "http.server", "", "--bind"},
                                {"HOME=/home/dev", "LANG=C.UTF-8"}}));
    // A rewritten command line, and an environment we may not read.
    EXPECT_EQ(ProcInfo::arguments(4400), (ProcessArguments{{"sshd: dev [priv]"}, {}}));
    // A zombie has neither a command line nor an environment left to read.
    EXPECT_EQ(ProcInfo::arguments(4300), ProcessArguments{});
}

// 999 is not in the fixture tree. Each query answers with its own empty value and none of them
// throws.
TEST_F(LinuxProcessFixture, AMissingPidGivesNothing) {
    EXPECT_EQ(ProcInfo::path(999), "");
    EXPECT_FALSE(ProcInfo::bsdInfo(999));
    EXPECT_FALSE(ProcInfo::shortBsdInfo(999));
    EXPECT_FALSE(ProcInfo::usage(999));
    EXPECT_FALSE(ProcInfo::cwd(999));
    EXPECT_EQ(ProcInfo::arguments(999), ProcessArguments{});
}

TEST(LinuxFacts, FirstUserIdAndSystemPrefixes) {
    auto configured = makeFacts(HostPaths{"/proc", "/sys", fixture("processes") + "/etc"});
    EXPECT_EQ(configured->firstUserId(), 2000u);
    // Without a login.defs to read, the first user id falls back to 1000.
    auto bare = makeFacts(HostPaths{"/proc", "/sys", "/nonexistent"});
    EXPECT_EQ(bare->firstUserId(), 1000u);
    auto prefixes = bare->systemExecutablePrefixes();
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "/usr/libexec/"), prefixes.end());
    // The closing slash makes a prefix match end at a directory boundary, so "/usr/libexec/" does
    // not cover a sibling such as "/usr/libexec-local".
    for (const auto& p : prefixes) EXPECT_EQ(p.back(), '/') << p;
}

// ---- this machine -----------------------------------------------------------------

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A child process started with its own directory and environment; killed and reaped at
// the end unless the test did so.
class Child {
public:
    // The lists are taken by value because posix_spawn wants writable strings; the copies outlive
    // the call. The directory changes in the child alone. The result goes into rc, which a test
    // must check before it uses pid.
    Child(const std::string& program, std::vector<std::string> args, const std::string& dir,
          std::vector<std::string> env) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        // posix_spawn finds the end of both arrays by their null pointer.
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // Once reaped, the number may belong to another process, which must not be killed.
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Kills it and waits until it has exited, leaving it a zombie.
    void killLeavingZombie() {
        ::kill(pid, SIGKILL);
        // WNOWAIT reports the exit without collecting it, so the zombie stays until reap() or the
        // destructor waits for it.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    // Blocks until the child has exited, so it has to be killed first.
    void reap() {
        ::waitpid(pid, nullptr, 0);
        reaped = true;
    }
    pid_t pid = -1;
    int rc = -1;
    bool reaped = false;
};

// Waits (briefly) until the process sleeps: just after a spawn it may still be running.
bool waitForSleep(int32_t pid) {
    // At most 200 tries, 10 ms apart: about two seconds before giving up.
    for (int i = 0; i < 200; ++i) {
        auto info = ProcInfo::shortBsdInfo(pid);
        if (info && info->status == ShortBsdInfo::sleeping) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class LinuxProcessLive : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into this array, so it cannot be a pointer to a
        // literal.
        char pattern[] = "/tmp/velko-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolved because the kernel reports a working directory without symbolic links, and the
        // tests compare the two as text.
        dir = fs::canonical(pattern).string();
    }
    // Runs after the test body, so a Child declared there has been killed before its directory
    // goes.
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
    ScopedSystem system{[](System& s) { s.processes = makeProcessTable(HostPaths{}); }};
};

TEST_F(LinuxProcessLive, OwnProcess) {
    int32_t self = ::getpid();
    auto pids = ProcInfo::allPids();
    EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));  // /proc lists in pid order

    EXPECT_EQ(ProcInfo::path(self), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(ProcInfo::parent(self), ::getppid());
    auto info = ProcInfo::shortBsdInfo(self);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->uid, ::getuid());
    // The process is reading its own status, so it is running at that moment.
    EXPECT_EQ(info->status, ShortBsdInfo::running);
    auto start = ProcInfo::bsdInfo(self);
    ASSERT_TRUE(start);
    // The second of slack covers the rounding of the boot time.
    EXPECT_LE(start->startTime(), now() + 1);
    EXPECT_LT(start->startUsec, 1'000'000u);
    EXPECT_EQ(ProcInfo::cwd(self), fs::current_path().string());

    auto u = ProcInfo::usage(self);
    ASSERT_TRUE(u);
    EXPECT_GE(u->threads, 1);
    EXPECT_GT(u->footprint, 0u);
    EXPECT_EQ(u->energyNj, 0u);

    auto args = ProcInfo::arguments(self);
    ASSERT_FALSE(args.args.empty());
    // The C library sets this name from the program's first argument.
    EXPECT_EQ(args.args[0], program_invocation_name);
    EXPECT_FALSE(args.env.empty());
    EXPECT_EQ(ProcInfo::userName(0), "root");
}

TEST_F(LinuxProcessLive, ChildThroughItsLife) {
    // Taken on both sides of the spawn, so the start time read later has to fall between the two.
    double before = now();
    Child child("/bin/sleep", {"sleep", "30"}, dir, {"VELKO_PROBE=1", "LANG=C"});
    ASSERT_EQ(child.rc, 0);
    double after = now();
    ASSERT_TRUE(waitForSleep(child.pid));

    // /bin or sleep itself may be a symbolic link, while the kernel reports the resolved file.
    EXPECT_EQ(ProcInfo::path(child.pid), fs::canonical("/bin/sleep").string());
    EXPECT_EQ(ProcInfo::name(child.pid, ProcInfo::path(child.pid)), "sleep");
    EXPECT_EQ(ProcInfo::name(child.pid, ""), "sleep");
    EXPECT_EQ(ProcInfo::parent(child.pid), ::getpid());
    EXPECT_EQ(ProcInfo::cwd(child.pid), dir);
    // The child gets exactly the environment it was handed and inherits nothing from the test.
    EXPECT_EQ(ProcInfo::arguments(child.pid),
              (ProcessArguments{{"sleep", "30"}, {"VELKO_PROBE=1", "LANG=C"}}));
    auto start = ProcInfo::bsdInfo(child.pid);
    ASSERT_TRUE(start);
    // The boot time has whole seconds and the start a tick's resolution.
    EXPECT_GE(start->startTime(), before - 1.5);
    EXPECT_LE(start->startTime(), after + 1.5);
    auto u = ProcInfo::usage(child.pid);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->threads, 1);

    child.killLeavingZombie();
    // Between its death and the reap the process keeps its status but has lost its executable.
    auto zombie = ProcInfo::shortBsdInfo(child.pid);
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(zombie->isZombie());
    EXPECT_EQ(ProcInfo::path(child.pid), "");

    // Collecting the exit removes the process from /proc, so from here on each query finds
    // nothing.
    child.reap();
    EXPECT_EQ(ProcInfo::path(child.pid), "");
    EXPECT_FALSE(ProcInfo::shortBsdInfo(child.pid));
    EXPECT_FALSE(ProcInfo::bsdInfo(child.pid));
    EXPECT_FALSE(ProcInfo::usage(child.pid));
    EXPECT_FALSE(ProcInfo::cwd(child.pid));
    EXPECT_EQ(ProcInfo::arguments(child.pid), ProcessArguments{});
}

TEST_F(LinuxProcessLive, DeletedExecutableKeepsItsPath) {
    std::string copy = dir + "/sleep-copy";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    Child child(copy, {"sleep-copy", "30"}, dir, {});
    ASSERT_EQ(child.rc, 0);
    // Deleting the file before the child has started running it would defeat the test.
    ASSERT_TRUE(waitForSleep(child.pid));
    fs::remove(copy);

    // Confirms that the kernel really adds the suffix here, so that the next check shows it being
    // removed.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe").string(),
              copy + " (deleted)");
    EXPECT_EQ(ProcInfo::path(child.pid), copy);
}

// The kernel keeps another user's io counters from an unprivileged caller, and the
// whole usage query is refused with them.
TEST_F(LinuxProcessLive, AnotherUsersUsageIsRefused) {
    // An ordinary user can try process 1 directly. If that belongs to the same user, as it can in
    // a container, there is nothing to be refused and the test is skipped.
    if (::geteuid() != 0) {
        auto owner = ProcInfo::shortBsdInfo(1);
        if (!owner || owner->uid == ::getuid())
            GTEST_SKIP() << "no process of another user to read";
        EXPECT_FALSE(ProcInfo::usage(1));
        return;
    }
    Child target("/bin/sleep", {"sleep", "30"}, dir, {});
    ASSERT_EQ(target.rc, 0);
    // Shows that the process is readable at all, so that a later refusal is due to the user.
    ASSERT_TRUE(ProcInfo::usage(target.pid));  // root reads it

    pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    // The group is dropped before the user, because after giving up root the process could no
    // longer change its group. _exit skips the destructors, so this copy of target does not kill
    // the sleeping process the parent still needs.
    if (probe == 0) {
        // As nobody: 0 = refused as expected, 1 = read anyway, 2 = could not drop root.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        // Made after the change of user, so it holds nothing that was read as root.
        auto table = makeProcessTable(HostPaths{});
        // The second condition rules out a process that has simply gone, which would give no usage
        // either.
        bool refused =
            !table->resourceUsageV6(target.pid) && table->shortBsdInfo(target.pid).has_value();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the probe.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velko::platform::linux

namespace velko::platform::linux {
namespace {

TEST(LinuxSchedstat, RunTimeAndCountOrNothing) {
    // The columns are time run, time spent waiting and number of time slices; the middle one is
    // not kept. Text with fewer columns or a word in place of a number gives nothing, and so do
    // three zeros.
    struct Case {
        const char* text;
        std::optional<ScheduledTime> expected;
    };
    const Case cases[] = {
        {"218689552 10423204 939\n", ScheduledTime{218689552, 939}},
        // Running without ever being switched out: the time moves, the count may not.
        {"5000000000 0 1\n", ScheduledTime{5000000000, 1}},
        {"0 0 0\n", std::nullopt},  // a kernel without scheduler statistics
        {"", std::nullopt},
        {"12 34\n", std::nullopt},
        {"x 1 2\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseScheduledTime(c.text), c.expected);
    }
}

}  // namespace
}  // namespace velko::platform::linux
