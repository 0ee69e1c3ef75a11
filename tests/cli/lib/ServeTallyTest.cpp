// velko serve's sampler from tick to tick: disk bytes are the rates over each tick's
// true length (a late tick counts longer), the tick count and the apps' totals grow,
// and each state carries the latest of the slower readings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServeTally.hpp"

namespace velko::cli {
namespace {

ServeTick tickOf(double readBps, double writeBps, double seconds, double appCpu = 0) {
    ServeTick t;
    t.snapshot.disk.readBps = readBps;
    t.snapshot.disk.writeBps = writeBps;
    t.seconds = seconds;
    if (appCpu > 0) {
        AppGroup g;
        g.id = "com.example.a";
        g.name = "A";
        ProcessSample p;
        p.pid = 10;
        p.name = "a";
        p.cpu = appCpu;
        g.processes = {p};
        t.snapshot.apps = {g};
        t.processes = {p};
    }
    return t;
}

TEST(ServeTally, DiskBytesAddUpOverEachTicksTrueLength) {
    ServeTally tally(20);
    struct Step {
        double readBps, writeBps, seconds;
        double read, written;  // the totals after it
    };
    const std::vector<Step> steps{
        {1000, 10, 1, 1000, 10},
        {1000, 10, 2.5, 3500, 35},  // a tick late by 1.5 s counts 2.5 s of its rate
        {0, 0, 1, 3500, 35},
        {400, 0, 0.25, 3600, 35},
    };
    int64_t n = 0;
    for (const auto& s : steps) {
        const auto st = tally.add(tickOf(s.readBps, s.writeBps, s.seconds), {});
        EXPECT_EQ(st->samples, ++n);
        EXPECT_DOUBLE_EQ(st->diskReadBytes, s.read) << n;
        EXPECT_DOUBLE_EQ(st->diskWrittenBytes, s.written) << n;
        EXPECT_DOUBLE_EQ(st->snapshot.disk.readBps, s.readBps) << n;
    }
}

TEST(ServeTally, AppTotalsGrowAndEachStateIsItsOwn) {
    ServeTally tally(3);
    const auto first = tally.add(tickOf(0, 0, 1, 50), {});
    const auto second = tally.add(tickOf(0, 0, 2, 50), {});
    EXPECT_EQ(second->ledger.topN(), 3u);
    ASSERT_EQ(first->ledger.apps().count("com.example.a"), 1u);
    ASSERT_EQ(second->ledger.apps().count("com.example.a"), 1u);
    const double cpuFirst = first->ledger.apps().at("com.example.a").cpuSeconds;
    const double cpuSecond = second->ledger.apps().at("com.example.a").cpuSeconds;
    // A state already published keeps its totals when the next tick adds to the tally.
    EXPECT_GT(cpuSecond, cpuFirst);
    EXPECT_EQ(second->processes.size(), 1u);
}

TEST(ServeTally, EachStateCarriesTheLatestSlowerReadings) {
    ServeTally tally(20);
    const auto before = tally.add(tickOf(0, 0, 1), {});
    EXPECT_FALSE(before->helperChecked);
    EXPECT_FALSE(before->tokensRead);
    EXPECT_FALSE(before->limitsRead);

    ServeExtras extras;
    extras.helperChecked = true;
    extras.helperUp = true;
    extras.charge = std::make_pair(ChargeConfig{}, ChargeState{});
    extras.tokensRead = true;
    extras.claudeTokens["/home/u/.claude"].input = 7;
    extras.codexTokens.output = 3;
    extras.limitsRead = true;
    PlanLimit limit;
    limit.provider = "Codex";
    limit.usedPercent = 42;
    extras.limits = {limit};
    const auto after = tally.add(tickOf(0, 0, 1), extras);
    EXPECT_TRUE(after->helperChecked);
    EXPECT_TRUE(after->helperUp);
    EXPECT_TRUE(after->charge.has_value());
    EXPECT_TRUE(after->tokensRead);
    EXPECT_EQ(after->claudeTokens.at("/home/u/.claude").input, 7);
    EXPECT_EQ(after->codexTokens.output, 3);
    EXPECT_TRUE(after->limitsRead);
    ASSERT_EQ(after->limits.size(), 1u);
    EXPECT_EQ(after->limits[0].usedPercent, 42);
    EXPECT_EQ(after->samples, 2);
}

}  // namespace
}  // namespace velko::cli
