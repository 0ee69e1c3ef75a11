/*
 * Checks how raw process records become arguments, usage figures, names and pid lists. Most tests
 * use a fake process table that the fixture installs in the platform's System: a test adds a pid,
 * fills or clears its records, then calls the static ProcInfo functions, which read that table.
 * The argument splitter and the JSON form of RawUsage are tested on plain values instead. A
 * refused record or a vanished pid has to give an empty or absent result, which the callers can
 * tell from real data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "ProcInfo.hpp"
#include "fakes/FakeProcessTable.hpp"
#include "platform/System.hpp"
#include "velko/Json.hpp"

namespace velko {
namespace {

using fakes::FakeProcessTable;
using platform::ResourceUsageV6;
using Strings = std::vector<std::string>;

// An argument area: the count in host byte order, then `rest` as written.
std::string area(int32_t argc, std::string_view rest) {
    std::string out(sizeof argc, '\0');
    std::memcpy(out.data(), &argc, sizeof argc);
    // The view carries its length, so NULs inside rest are kept. Callers need the s suffix for
    // that: a plain literal would turn into a view that ends at its first NUL.
    out.append(rest);
    return out;
}

struct AreaCase {
    const char* what;
    std::string bytes;
    Strings args;
    Strings env;
};

TEST(ProcInfoArgumentArea, SplitsTheKernelLayout) {
    using namespace std::string_literals;
    // In the first case the count is 2. The path and its NUL padding are skipped, "ls" and "-l"
    // use up the count, the pieces up to the next empty string are the environment, and what
    // follows that is left out.
    const std::vector<AreaCase> cases{
        {"arguments, environment, then system strings after the empty string",
         area(
             2,
             "/bin/ls\0\0\0\0ls\0-l\0HOME=/Users/a\0TERM=xterm\0\0executable_path=/bin/ls\0ptr_munge=\0"s),
         {"ls", "-l"},
         {"HOME=/Users/a", "TERM=xterm"}},
        {"an empty argument is skipped and the first environment entry fills its place",
         area(3, "/bin/ls\0\0ls\0\0-l\0HOME=/h\0TERM=x\0\0sys=1\0"s),
         {"ls", "-l", "HOME=/h"},
         {"TERM=x"}},
        {"no environment", area(1, "/bin/true\0true\0\0stack_guard=0x1\0"s), {"true"}, {}},
        {"an unterminated last piece is dropped",
         area(1, "/bin/a\0a\0E=1\0PARTIAL"s),
         {"a"},
         {"E=1"}},
        {"more arguments announced than present", area(5, "/bin/a\0a\0b\0"s), {"a", "b"}, {}},
        {"a count of 0 gives everything to the environment",
         area(0, "/x\0E=1\0\0sys\0"s),
         {},
         {"E=1"}},
        {"a negative count counts as 0", area(-3, "/x\0E=1\0\0sys\0"s), {}, {"E=1"}},
        {"invalid UTF-8 is replaced",
         area(1,
              "/x\0a\xff"
              "b\0"s),
         {"a\xEF\xBF\xBD"
          "b"},
         {}},
        {"only the count and the executable path", area(1, "/bin/ls\0"s), {}, {}},
        {"only NUL padding after the path", area(1, "/bin/ls\0\0\0\0"s), {}, {}},
        {"an executable path without its NUL", area(1, "/bin/ls"), {}, {}},
        {"nothing but the count", area(1, ""), {}, {}},
        {"shorter than the count", std::string("\x01\x00", 2), {}, {}},
        {"empty", std::string(), {}, {}},
    };
    for (const auto& c : cases) {
        ProcessArguments got = ProcInfo::parseArgumentArea(c.bytes);
        EXPECT_EQ(got.args, c.args) << c.what;
        EXPECT_EQ(got.env, c.env) << c.what;
    }
}

class ProcInfoTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeProcessTable> table = std::make_shared<FakeProcessTable>();
    // Declared after table, because the lambda copies that pointer and members are built in
    // declaration order.
    platform::ScopedSystem system{[this](platform::System& s) { s.processes = table; }};
};

TEST_F(ProcInfoTest, ArgumentsComeFromTheRawAreaOrTheSplitLists) {
    using namespace std::string_literals;
    table->add(10, "/bin/ls").arguments = platform::ArgumentArea{area(1, "/bin/ls\0ls\0A=1\0\0"s)};
    table->add(11, "/bin/sh").arguments =
        platform::ArgumentArea{ProcessArguments{{"sh", "", "-c\xff"}, {"A=1"}}};
    table->add(12, "/bin/secret");  // the kernel refuses the area

    EXPECT_EQ(ProcInfo::arguments(10), (ProcessArguments{{"ls"}, {"A=1"}}));
    // Split lists are the kernel's own argv: empty arguments stay, bytes are decoded.
    EXPECT_EQ(ProcInfo::arguments(11), (ProcessArguments{{"sh", "", "-c\xEF\xBF\xBD"}, {"A=1"}}));
    EXPECT_EQ(ProcInfo::arguments(12), ProcessArguments{});
}

TEST_F(ProcInfoTest, UsageCombinesTheCountersOfOneProcess) {
    auto& p = table->add(20, "/usr/bin/make");
    p.usage = ResourceUsageV6{.userTime = 3'000,
                              .systemTime = 1'000,
                              .pkgIdleWakeups = 40,
                              .interruptWakeups = 2,
                              .physFootprint = 5 << 20,
                              .diskBytesRead = 700,
                              .diskBytesWritten = 900,
                              .energyNj = 123,
                              .billedEnergy = 456};
    p.task = platform::TaskInfo{7};

    auto u = ProcInfo::usage(20);
    ASSERT_TRUE(u);
    // CPU time is 3,000 + 1,000 and wakeups are 40 + 2. The energy is 123, not the billed 456, and
    // the 7 threads come from the separate task record.
    EXPECT_EQ(*u, (RawUsage{4'000, 5 << 20, 123, 700, 900, 42, 7}));
}

TEST_F(ProcInfoTest, EnergyFallsBackToBilledEnergyOnlyWhenTheKernelFigureIsZero) {
    struct Case {
        uint64_t energy, billed, expected;
    };
    for (auto c : {Case{0, 456, 456}, Case{123, 456, 123}, Case{0, 0, 0}}) {
        table->add(21, "/bin/x").usage =
            ResourceUsageV6{.energyNj = c.energy, .billedEnergy = c.billed};
        auto u = ProcInfo::usage(21);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->energyNj, c.expected) << c.energy << " / " << c.billed;
    }
}

TEST_F(ProcInfoTest, UsageIsAbsentWhenRefusedAndHasNoThreadsWithoutATaskRecord) {
    table->add(30, "/usr/sbin/sshd").usage.reset();  // another user's process
    auto& noTask = table->add(31, "/bin/zombie");
    // Only the thread count depends on the task record, so its absence gives 0 threads and leaves
    // the rest of the usage readable.
    noTask.task.reset();

    EXPECT_FALSE(ProcInfo::usage(30));
    auto u = ProcInfo::usage(31);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->threads, 0);
}

TEST_F(ProcInfoTest, TicksBecomeNanosecondsThroughTheTimebaseReadOnce) {
    table->base = platform::Timebase{125, 3};  // Apple silicon: 24 MHz ticks
    // p is written again after pids 41 and 42 are added, which relies on add leaving earlier
    // entries where they are.
    auto& p = table->add(40, "/bin/x");
    // 24,000,000 ticks = 1 s; the odd tick is truncated (41.67 ns → 41).
    p.usage = ResourceUsageV6{.userTime = 24'000'000, .systemTime = 1};
    // Far beyond a double's 53 bits of exact integers: the product must stay exact.
    auto& big = table->add(41, "/bin/y");
    big.usage = ResourceUsageV6{.userTime = 300'000'000'000'000'003ULL, .systemTime = 0};
    // A product past 64 bits stays at the largest count instead of wrapping.
    table->add(42, "/bin/z").usage = ResourceUsageV6{.userTime = 3'000'000'000'000'000'000ULL};
    p.times = platform::ResourceUsageV4{48'000'000, 12'000'000};

    EXPECT_EQ(ProcInfo::usage(40)->cpuNs, 1'000'000'041u);
    // 300,000,000,000,000,003 × 125 is about 3.75e19, past the 64-bit limit of about 1.8e19,
    // although the result after dividing by 3 fits. The product therefore needs a wider
    // intermediate type.
    EXPECT_EQ(ProcInfo::usage(41)->cpuNs, 12'500'000'000'000'000'125ULL);
    // 3e18 × 125 / 3 is 1.25e20, too large even after the division, so the largest value is
    // reported.
    EXPECT_EQ(ProcInfo::usage(42)->cpuNs, std::numeric_limits<uint64_t>::max());
    auto times = ProcInfo::userTime(40);
    ASSERT_TRUE(times);
    // The pair is in seconds: 48,000,000 ticks at 24 MHz are 2 s, and 12,000,000 are 0.5 s.
    EXPECT_DOUBLE_EQ(times->first, 2.0);
    EXPECT_DOUBLE_EQ(times->second, 0.5);
    EXPECT_DOUBLE_EQ(ProcInfo::timebaseFactor(), 125.0 / 3.0);
    // Five calls above needed the timebase, yet the table was asked once. Each test has its own
    // table, so a factor left over from an earlier test in the same run would be wrong here and
    // leave this count at 0.
    EXPECT_EQ(table->timebaseQueries.load(), 1);
}

TEST_F(ProcInfoTest, NameIsThePathsLastComponentOrTheShortName) {
    table->add(50, "/usr/sbin/cupsd").name = "cupsd-short";
    // The length 16 covers 11 characters, the NUL and 4 stale bytes. Without it the string would
    // end at the NUL and the cut would go untested.
    table->add(51, "/bin/x").name = std::string("kworker/0:1\0junk", 16);
    table->add(52, "/bin/y").name.reset();

    EXPECT_EQ(ProcInfo::name(50, "/usr/sbin/cupsd"), "cupsd");
    EXPECT_EQ(ProcInfo::name(50, "cupsd"), "cupsd");
    // An empty path is what makes the short name count; with a path given, even one without a
    // slash, the short name is ignored.
    EXPECT_EQ(ProcInfo::name(50, ""), "cupsd-short");
    EXPECT_EQ(ProcInfo::name(51, ""), "kworker/0:1");
    EXPECT_EQ(ProcInfo::name(52, ""), "");
}

TEST_F(ProcInfoTest, PathAndCwdStopAtTheFirstNulAndDecodeUtf8) {
    // 0xE9 followed by a slash is not valid UTF-8, so it becomes the replacement character EF BF
    // BD. The length 23 is 17 bytes of path, the NUL and 5 stale bytes.
    auto& p = table->add(60, std::string("/opt/caf\xe9/bin/app\0stale", 23));
    p.cwd = std::string("/home/u/proj\0old", 16);
    table->add(61, "/bin/x").cwd = "";

    EXPECT_EQ(ProcInfo::path(60), "/opt/caf\xEF\xBF\xBD/bin/app");
    EXPECT_EQ(ProcInfo::cwd(60), "/home/u/proj");
    // An empty directory string is reported as no value, just like a missing one.
    EXPECT_EQ(ProcInfo::cwd(61), std::nullopt);
}

TEST_F(ProcInfoTest, AllPidsDropsNonPositiveEntriesAndKeepsTheKernelsOrder) {
    table->listing = std::vector<int32_t>{0, 812, -1, 3, 99, 0};
    EXPECT_EQ(ProcInfo::allPids(), (std::vector<int32_t>{812, 3, 99}));
    table->listing = std::vector<int32_t>{};
    EXPECT_TRUE(ProcInfo::allPids().empty());
}

TEST_F(ProcInfoTest, RecordsAndParentComeFromTheKernelRecords) {
    auto& p = table->add(70, "/bin/x", 12, 501, 1'700'000'123);
    // 250,000 microseconds are the .25 in the expected start time.
    p.bsd->startUsec = 250'000;
    p.shortBsd->status = ShortBsdInfo::stopped;

    EXPECT_EQ(ProcInfo::parent(70), 12);
    EXPECT_DOUBLE_EQ(ProcInfo::bsdInfo(70)->startTime(), 1'700'000'123.25);
    EXPECT_TRUE(ProcInfo::shortBsdInfo(70)->isStopped());
    EXPECT_FALSE(ProcInfo::shortBsdInfo(70)->isZombie());
}

TEST_F(ProcInfoTest, AVanishedPidGivesEmptyAndAbsentResults) {
    table->listing = std::vector<int32_t>{77};  // listed, gone before it was read
    ASSERT_EQ(ProcInfo::allPids(), std::vector<int32_t>{77});

    // Path and name come back as empty strings, but the records, the parent and the directory come
    // back without a value, so callers have to check those before using them.
    EXPECT_EQ(ProcInfo::path(77), "");
    EXPECT_EQ(ProcInfo::name(77, ""), "");
    EXPECT_FALSE(ProcInfo::bsdInfo(77));
    EXPECT_FALSE(ProcInfo::shortBsdInfo(77));
    EXPECT_FALSE(ProcInfo::parent(77));
    EXPECT_FALSE(ProcInfo::usage(77));
    EXPECT_FALSE(ProcInfo::userTime(77));
    EXPECT_FALSE(ProcInfo::cwd(77));
    EXPECT_EQ(ProcInfo::arguments(77), ProcessArguments{});
}

// The cache lives as long as the process, so each test uses user ids of its own.
TEST_F(ProcInfoTest, UserNamesComeFromTheDatabaseOrTheDigitsAndAreCached) {
    table->users[4'243] = "alice";

    // This lookup finds no name and caches the digits, so a miss is kept just like a hit.
    EXPECT_EQ(ProcInfo::userName(4'242), "4242");
    EXPECT_EQ(ProcInfo::userName(4'243), "alice");
    int asked = table->userQueries.load();
    EXPECT_EQ(asked, 2);

    table->users[4'242] = "bob";  // too late: the cache is never invalidated
    EXPECT_EQ(ProcInfo::userName(4'242), "4242");
    EXPECT_EQ(ProcInfo::userName(4'243), "alice");
    EXPECT_EQ(table->userQueries.load(), asked);
}

TEST_F(ProcInfoTest, ConcurrentCallersShareOneCache) {
    constexpr uint32_t first = 7'100'000;
    constexpr uint32_t count = 64;
    // The step of 2 names only the even ids, so half of the lookups find a name and half fall back
    // to the digits.
    for (uint32_t uid = first; uid < first + count; uid += 2)
        table->users[uid] = "u" + std::to_string(uid);

    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> seen(8);
    for (size_t t = 0; t < seen.size(); ++t) {
        // Each thread appends only to its own element of seen, whose outer size is fixed
        // beforehand, so the threads need no lock here. Together they make 8 × 50 × 64 = 25,600
        // lookups, far more than the 512 queries allowed below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (uint32_t uid = first; uid < first + count; ++uid)
                    seen[t].push_back(ProcInfo::userName(uid));
        });
    }
    for (auto& th : threads) th.join();

    for (const auto& names : seen) {
        ASSERT_EQ(names.size(), 50u * count);
        for (size_t i = 0; i < names.size(); ++i) {
            // Every round walks the ids in the same order, so entry 65 belongs to id 7,100,001,
            // which is odd and must read as its digits.
            uint32_t uid = first + static_cast<uint32_t>(i % count);
            EXPECT_EQ(names[i], uid % 2 == 0 ? "u" + std::to_string(uid) : std::to_string(uid));
        }
    }
    // Racing first callers may each ask once; after that the cache answers.
    EXPECT_LE(table->userQueries.load(), static_cast<int>(count * seen.size()));
}

TEST(RawUsageJson, UsesTheFieldNamesAndDecodesStrictly) {
    RawUsage u{1'500'000'000, 4096, 7, 100, 200, 3, -1};
    nlohmann::json j = u;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"cpuNs":1500000000,"footprint":4096,"energyNj":7,
        "diskRead":100,"diskWrite":200,"wakeups":3,"threads":-1})"));
    EXPECT_EQ(json::decode<RawUsage>(j), u);

    for (const char* key :
         {"cpuNs", "footprint", "energyNj", "diskRead", "diskWrite", "wakeups", "threads"}) {
        // Each fault goes into a fresh copy, so one bad field alone has to make the decode fail;
        // no field has a default.
        auto missing = j;
        missing.erase(key);
        EXPECT_FALSE(json::decode<RawUsage>(missing)) << key;
        auto mistyped = j;
        mistyped[key] = "1";
        EXPECT_FALSE(json::decode<RawUsage>(mistyped)) << key;
    }
    auto negative = j;
    // cpuNs is unsigned and must refuse -1 instead of wrapping it, whereas threads accepts -1, as
    // the round trip above shows.
    negative["cpuNs"] = -1;
    EXPECT_FALSE(json::decode<RawUsage>(negative));
    auto wide = j;
    // 3,000,000,000 is above 2,147,483,647, the largest signed 32-bit value, so it must be refused
    // and not cut down to fit.
    wide["threads"] = 3'000'000'000ULL;
    EXPECT_FALSE(json::decode<RawUsage>(wide));
}

}  // namespace
}  // namespace velko
