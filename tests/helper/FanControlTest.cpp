/*
 * Drives a fan controller over an in-memory SMC and a hand-moved clock, then checks the key bytes,
 * write attempts, log lines and results it leaves behind. The controller is built on the first
 * fans() call and shares the SMC, clock and log with the fixture, so a test can change keys,
 * refuse writes or move time between calls. Setting a fan passes the index check, then writes the
 * mode key, then the target; the watchdog later decides from silence and temperature whether the
 * fan keeps that target.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FanControl.hpp"
#include "fakes/FakeClock.hpp"
#include "fakes/FakeFacts.hpp"
#include "fakes/FakeSmc.hpp"
#include "platform/System.hpp"

namespace velko::helper {
namespace {

using Bytes = fakes::FakeSmc::Bytes;

// Two fans in float encoding, mode bytes, and the "Ftst" switch.
class FanControlTest : public testing::Test {
protected:
    // The lambda hands clock and facts to the replaced system, so both must exist before fake; the
    // member order below guarantees that, not the order written here.
    FanControlTest()
        : clock(std::make_shared<fakes::FakeClock>()),
          facts(std::make_shared<fakes::FakeFacts>()),
          fake([this](platform::System& s) {
              s.clock = clock;
              s.facts = facts;  // the log names the OS as macOS does
          }) {
        smc->addUi8("FNum", 2);
        smc->addUi8("Ftst", 0);
        for (const char* f : {"F0", "F1"}) {
            smc->addFlt(std::string(f) + "Mn", 1200);
            smc->addUi8(std::string(f) + "Md", 0);
            smc->addFlt(std::string(f) + "Tg", 2000);
        }
        smc->addFlt("F0Mx", 5800);
        smc->addFlt("F1Mx", 4500);
    }

    // Builds the controller on first use and again after control.reset(), which gives a test one
    // with no remembered manual fans on the same SMC.
    FanControl& fans() {
        if (!control)
            control = std::make_shared<FanControl>(
                smc, [this](std::string_view m) { logged.emplace_back(m); });
        return *control;
    }
    // A key without a number reads as -1, so it fails a comparison instead of passing as 0.
    double number(const std::string& key) { return smc->number(key).value_or(-1); }

    std::shared_ptr<fakes::FakeClock> clock;
    std::shared_ptr<fakes::FakeFacts> facts;
    platform::ScopedSystem fake;
    std::shared_ptr<fakes::FakeSmc> smc = std::make_shared<fakes::FakeSmc>();
    std::shared_ptr<FanControl> control;
    std::vector<std::string> logged;
};

// With limits of 1200 and 5800, 10000 drops to 5800, and 100 and -50 rise to 1200. Without them
// the ceiling falls back to 6000 and 100 passes unchanged. Those rows come last because the
// removed keys are not put back.
TEST_F(FanControlTest, SetClampsTheTargetToTheFansLimits) {
    struct Case {
        double rpm;
        bool limitsReadable;
        double target;
    };
    const std::vector<Case> cases = {
        {10000, true, 5800}, {100, true, 1200},    {3000, true, 3000},
        {-50, true, 1200},   {10000, false, 6000}, {100, false, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rpm << (c.limitsReadable ? " with limits" : " without"));
        if (!c.limitsReadable) {
            smc->remove("F0Mn");
            smc->remove("F0Mx");
        }
        EXPECT_EQ(fans().set(0, c.rpm), std::nullopt);
        EXPECT_EQ(number("F0Md"), 1);
        EXPECT_FLOAT_EQ(number("F0Tg"), c.target);
        EXPECT_EQ(fans().manual().at(0), c.target);
    }
}

// The heartbeat is refreshed before the index is checked, so even a refused request counts as a
// sign of life. Without a readable count fan 0 is unknown too.
TEST_F(FanControlTest, AFanPastTheCountIsNoSuchFanAndOnlyTheHeartbeatMoves) {
    for (int index : {2, -1, 1000}) {
        clock->advance(5);
        EXPECT_EQ(fans().set(index, 3000), "No such fan") << index;
        EXPECT_EQ(fans().lastHeartbeat(), clock->now()) << index;
    }
    smc->remove("FNum");
    EXPECT_EQ(fans().set(0, 3000), "No such fan");
    EXPECT_TRUE(smc->attempts.empty());
    EXPECT_TRUE(fans().manual().empty());
}

// Small integers are truncated and clamped: 2.9 gives 2, -5 gives 0, 300 gives 255. fpe2 holds the
// value times 4, high byte first: 2000 * 4 = 8000 = 0x1F40, and 16383.75 * 4 = 65535 is the
// largest that fits. A flt is low byte first: 2000 is 0x44FA0000, stored as 00 00 FA 44. The key
// keeps its length: spare bytes become 0, and a float is cut to fit a two-byte key.
TEST_F(FanControlTest, WriteNumberEncodesInTheKeysOwnType) {
    struct Case {
        std::string type;
        Bytes initial;
        double value;
        std::optional<Bytes> written;  // nothing: not written, false
    };
    const std::vector<Case> cases = {
        {"ui8 ", {0}, 1, Bytes{0x01}},
        {"ui8 ", {0}, 2.9, Bytes{0x02}},
        {"ui8 ", {7}, -5, Bytes{0x00}},
        {"flag", {0}, 300, Bytes{0xFF}},
        {"fpe2", {0, 0}, 2000, Bytes{0x1F, 0x40}},
        {"fpe2", {0, 0}, -10, Bytes{0x00, 0x00}},
        {"fpe2", {0, 0}, 16383.75, Bytes{0xFF, 0xFF}},
        {"fpe2", {0, 0}, 16384, std::nullopt},  // 65,536 does not fit
        {"fpe2", {0}, 2000, std::nullopt},      // a key too short for two bytes
        {"ui16", {0, 0, 9}, 300, Bytes{0x01, 0x2C, 0x00}},
        {"ui16", {0, 0}, 65536, std::nullopt},
        {"flt ", {0, 0, 0, 0}, 2000, Bytes{0x00, 0x00, 0xFA, 0x44}},
        {"flt ", {9, 9, 9, 9, 9, 9}, 1, Bytes{0x00, 0x00, 0x80, 0x3F, 0, 0}},
        {"flt ", {0, 0}, 2000, Bytes{0x00, 0x00}},
        {"flt ", {}, 2000, std::nullopt},
        {"sp78", {0, 0}, 40, std::nullopt},
        {"ui32", {0, 0, 0, 0}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.type << "' " << c.value);
        smc->add("Kxyz", c.type, c.initial);
        smc->clearLog();
        EXPECT_EQ(fans().writeNumber("Kxyz", c.value), c.written.has_value());
        if (c.written) {
            EXPECT_EQ(smc->bytes("Kxyz"), *c.written);
        } else {
            // A value that cannot be encoded is turned down before the SMC is asked to write.
            EXPECT_TRUE(smc->attempts.empty());
            EXPECT_EQ(smc->bytes("Kxyz"), c.initial);
        }
    }
    EXPECT_FALSE(fans().writeNumber("Kabc", 1));  // no such key
}

TEST_F(FanControlTest, SetWritesTheFansOwnEncodings) {
    smc->add("F0Md", "ui8 ", {0});
    smc->add("F0Tg", "fpe2", {0, 0});
    smc->add("F0Mx", "fpe2", {0x60, 0x30});  // 6156 rpm
    EXPECT_EQ(fans().set(0, 2000), std::nullopt);
    EXPECT_EQ(smc->bytes("F0Md"), Bytes{0x01});
    EXPECT_EQ(smc->bytes("F0Tg"), (Bytes{0x1F, 0x40}));
}

// At most 20 attempts are made, with 0.25 s between two and no pause after the last: 5 refusals
// cost 6 attempts and 1.25 s, 1000 stop at 20 attempts and 4.75 s. When all are refused, the mode
// key is read back and decides between failure and carrying on.
TEST_F(FanControlTest, ModeSwitchIsRetriedTwentyTimesAQuarterSecondApart) {
    struct Case {
        int refusals;
        Bytes modeBefore;  // what the mode key reads once every write was refused
        std::optional<std::string> result;
        size_t attempts;
        int sleeps;
    };
    const std::vector<Case> cases = {
        {5, {0}, std::nullopt, 6, 5},
        {19, {0}, std::nullopt, 20, 19},
        {1000, {0}, "The Mac refused manual fan control", 20, 19},
        // Refused every time, yet the fan reads back as manual: carry on.
        {1000, {1}, std::nullopt, 20, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusals);
        control.reset();
        smc->add("F0Md", "ui8 ", c.modeBefore);
        smc->add("F0Tg", "flt ", {0, 0, 0, 0});
        smc->refuse("F0Md", c.refusals);
        smc->clearLog();
        smc->sleeps = 0;
        smc->slept = 0;

        EXPECT_EQ(fans().set(0, 3000), c.result);
        EXPECT_EQ(smc->attemptsAt("F0Md"), c.attempts);
        EXPECT_EQ(smc->sleeps, c.sleeps);
        EXPECT_DOUBLE_EQ(smc->slept, 0.25 * c.sleeps);
        if (c.result) {
            EXPECT_EQ(smc->attemptsAt("F0Tg"), 0u);
            EXPECT_TRUE(fans().manual().empty());
        } else {
            EXPECT_FLOAT_EQ(number("F0Tg"), 3000);
            EXPECT_EQ(fans().manual().count(0), 1u);
        }
    }
}

// sp78 is a type writeNumber turns down, so the request fails at the target, after the mode step.
// setAuto must still leave the mode at 0, although manual() does not hold the fan.
TEST_F(FanControlTest, UnwritableTargetIsReportedAndTheFanIsNotTakenAsManual) {
    smc->add("F0Tg", "sp78", {0, 0});
    EXPECT_EQ(fans().set(0, 3000), "Couldn't set the fan speed");
    EXPECT_TRUE(fans().manual().empty());
    fans().setAuto(0);
    EXPECT_EQ(number("F0Md"), 0);
}

TEST_F(FanControlTest, FtstIsSetBeforeManualAndClearedWithTheLastManualFan) {
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    ASSERT_EQ(fans().set(1, 3000), std::nullopt);
    EXPECT_EQ(smc->writes.front(),
              (std::pair<std::string, Bytes>{"Ftst", {1}}));  // before the mode
    EXPECT_EQ(smc->bytes("Ftst"), Bytes{1});

    smc->clearLog();
    fans().setAuto(0);
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_TRUE(smc->writesTo("Ftst").empty());  // fan 1 is still manual

    fans().setAuto(1);
    EXPECT_EQ(smc->writesTo("Ftst"), std::vector<Bytes>{{0}});
    EXPECT_TRUE(fans().manual().empty());
}

TEST_F(FanControlTest, MachinesWithoutFtstNeverWriteIt) {
    smc->remove("Ftst");
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    fans().allAuto();
    EXPECT_EQ(smc->attemptsAt("Ftst"), 0u);
}

TEST_F(FanControlTest, AllAutoReturnsEveryFanAndAutoOfAnUnknownFanFailsSilently) {
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    ASSERT_EQ(fans().set(1, 3000), std::nullopt);
    fans().allAuto();
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_EQ(number("F1Md"), 0);
    EXPECT_TRUE(fans().manual().empty());

    // Fan 10's mode key would be cut to "F10M" by the SMC: it is never asked for.
    smc->add("F10M", "ui8 ", {7});
    smc->clearLog();
    fans().setAuto(10);
    fans().setAuto(-1);
    // The 7 is a marker: a hand-back writes 0, so a write aimed at the cut-off name would have
    // replaced it.
    EXPECT_EQ(smc->bytes("F10M"), Bytes{7});
    EXPECT_EQ(smc->attemptsAt("F10M"), 0u);
}

// stop() is final: a later set on a valid fan fails with the same text as an unwritable target and
// leaves the mode alone.
TEST_F(FanControlTest, StoppedControllerReleasesTheFansAndTakesNoMore) {
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    fans().stop();
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_EQ(fans().set(1, 3000), "Couldn't set the fan speed");
    EXPECT_EQ(number("F1Md"), 0);
    EXPECT_TRUE(fans().manual().empty());
}

// A tick works in a fixed order: no manual fan ends it at once, then silence longer than 15 s
// releases the fans, and the temperature is read last. sensorReads shows this by staying at 0 and
// later at 1.
TEST_F(FanControlTest, WatchdogHandsFansBackAfterFifteenSecondsOfSilence) {
    int sensorReads = 0;
    const auto hottest = [&] {
        ++sensorReads;
        return 50.0;
    };

    // Automatic fans need no watching, however long the silence.
    clock->advance(1000);
    fans().watchdogTick(hottest);
    EXPECT_TRUE(logged.empty());
    EXPECT_TRUE(smc->attempts.empty());
    EXPECT_EQ(sensorReads, 0);

    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    clock->advance(15);
    fans().watchdogTick(hottest);  // exactly 15 s is not yet too long
    EXPECT_EQ(number("F0Md"), 1);
    EXPECT_EQ(sensorReads, 1);

    clock->advance(1);
    fans().watchdogTick(hottest);
    EXPECT_EQ(logged, std::vector<std::string>{"app stopped checking in; fans back to macOS"});
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_EQ(sensorReads, 1);  // no temperature read once the app is gone
    EXPECT_TRUE(fans().manual().empty());
}

// 95 changes nothing, 100 and 105 drive both fans to full speed, and 105.5 already hands them
// back. Full speed is the fan's own maximum, or 6000 when that cannot be read. Fan 1 is raised
// too, although only fan 0 was set by hand.
TEST_F(FanControlTest, WatchdogTemperatureRules) {
    struct Case {
        double hottest;
        std::vector<std::string> log;
        // A hand-back changes the mode alone: mode0 becomes 0 while target0 keeps the 2500 set
        // before the tick.
        double mode0, target0, target1;  // after the tick
    };
    const std::vector<Case> cases = {
        {50, {}, 1, 2500, 2000},
        {95, {}, 1, 2500, 2000},
        {100, {}, 1, 5800, 6000},  // fan 1 does not tell its maximum here
        {105, {}, 1, 5800, 6000},
        {106, {"very hot (106.0); fans back to macOS"}, 0, 2500, 2000},
        {105.5, {"very hot (105.5); fans back to macOS"}, 0, 2500, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hottest);
        control.reset();
        logged.clear();
        smc->addFlt("F0Tg", 2000);
        smc->addFlt("F1Tg", 2000);
        smc->remove("F1Mx");
        ASSERT_EQ(fans().set(0, 2500), std::nullopt);
        clock->advance(3);  // heartbeat three seconds ago
        const double before = clock->now();
        fans().watchdogTick([&] { return c.hottest; });
        EXPECT_EQ(logged, c.log);
        EXPECT_EQ(number("F0Md"), c.mode0);
        EXPECT_FLOAT_EQ(number("F0Tg"), c.target0);
        EXPECT_FLOAT_EQ(number("F1Tg"), c.target1);
        if (c.target1 == 6000) {
            EXPECT_EQ(fans().lastHeartbeat(), before);  // full speed is a sign of life
        }
    }
}

// The clock stands 60 s past the heartbeat, so the first tick releases the fan; later ticks find
// no manual fan and add no second log line. The temperature source can be null because neither
// kind of tick reads it.
TEST_F(FanControlTest, WatchdogTimerRunsOnTheLoopAndHoldsTheControllerWeakly) {
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    clock->advance(60);
    RunLoop loop;
    fans().watchdog(loop, nullptr, 0.001);
    loop.schedule(0.05, [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_EQ(logged.size(), 1u);

    // Once the controller is gone the timer does nothing.
    const std::weak_ptr<FanControl> gone = control;
    // The fixture holds the last strong reference, so an expired weak_ptr shows that the timer
    // keeps none.
    control.reset();
    EXPECT_TRUE(gone.expired());
    smc->clearLog();
    loop.schedule(0.05, [&] { loop.quit(); });
    loop.run();
    EXPECT_TRUE(smc->attempts.empty());
}

TEST(FanControlText, ShortestDecimalReadsBackTheSameDouble) {
    struct Case {
        double value;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{106, "106.0"},
                                           {105.5, "105.5"},
                                           {105.1, "105.1"},
                                           {0.1 + 0.2, "0.30000000000000004"},
                                           {-3, "-3.0"},
                                           {1e21, "1e+21"}}) {
        EXPECT_EQ(FanControl::shortestDecimal(c.value), c.text) << c.value;
        EXPECT_EQ(std::stod(FanControl::shortestDecimal(c.value)), c.value);
    }
}

}  // namespace
}  // namespace velko::helper

namespace velko::helper {
namespace {

// A fan that refuses its hand-back moves from manual() to handingBack(), and each tick tries it
// once more. The four refusals fall on the silent tick, the next one, the one 2 s later and the
// one 60 s after that; the fifth try succeeds. The second refusal is logged, the third is too soon
// after it, and the fourth is logged again.
TEST_F(FanControlTest, RefusedHandBackIsTriedEveryTickAndLoggedOnceAMinute) {
    ASSERT_EQ(fans().set(0, 3000), std::nullopt);
    smc->refuse("F0Md", 4);
    clock->advance(16);
    fans().watchdogTick([] { return 50.0; });  // silence: every fan back, fan 0 refuses
    EXPECT_EQ(number("F0Md"), 1);
    EXPECT_TRUE(fans().manual().empty());
    EXPECT_EQ(fans().handingBack(), std::set<int>{0});
    EXPECT_EQ(number("Ftst"), 1);  // a fan is still manual in fact

    const std::string failed = "couldn't give fan 0 back to automatic control; trying again";
    logged.clear();
    fans().watchdogTick([] { return 50.0; });
    clock->advance(2);
    fans().watchdogTick([] { return 50.0; });
    EXPECT_EQ(logged, std::vector<std::string>{failed});  // two failures, one line
    clock->advance(60);
    fans().watchdogTick([] { return 50.0; });  // the fourth refusal, a minute later
    EXPECT_EQ(logged, (std::vector<std::string>{failed, failed}));

    fans().watchdogTick([] { return 50.0; });  // the SMC takes it now
    EXPECT_EQ(number("F0Md"), 0);
    EXPECT_TRUE(fans().handingBack().empty());
    EXPECT_EQ(number("Ftst"), 0);
    EXPECT_EQ(logged.size(), 2u);
}

// With no count, allAuto falls back on the fans it remembers as manual, here fan 1, and returns
// true once they are released.
TEST_F(FanControlTest, AllAutoCoversManualFansWhenTheCountIsUnreadable) {
    ASSERT_EQ(fans().set(1, 3000), std::nullopt);
    smc->add("FNum", "ui8 ", {});  // the count reads as nothing
    EXPECT_TRUE(fans().allAuto());
    EXPECT_EQ(number("F1Md"), 0);
    // An automatic fan that refuses is not chased: nothing was handed over to us.
    smc->addUi8("FNum", 2);
    smc->refuse("F0Md", 1);
    // The result reports the refusal, but a fan that was not manual is not queued for another try.
    EXPECT_FALSE(fans().setAuto(0));
    EXPECT_TRUE(fans().handingBack().empty());
}

}  // namespace
}  // namespace velko::helper
