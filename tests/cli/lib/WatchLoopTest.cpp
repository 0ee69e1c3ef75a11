// velko watch's loop without a terminal: how it runs, what a tick refreshes for the
// view on screen, when ticks are due after a stall, the plain frames' size, and where
// a cell of a line with wide characters begins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Command.hpp"
#include "WatchLoop.hpp"

namespace velko::cli {
namespace {

namespace D = Dashboard;
using namespace std::chrono_literals;

// The once flag wins over everything else, so it works with no terminal at all. Next, a missing
// terminal on either side refuses, even when TERM is dumb. TERM is looked at last: unset, blank or
// exactly dumb gives plain frames, and dumb-ish shows that the match is on the whole word.
TEST(WatchLoop, ModeFollowsOnceTheTerminalsAndTerm) {
    struct Case {
        bool once, out, in;
        const char* term;
        WatchMode mode;
    };
    const std::vector<Case> cases{
        {true, false, false, nullptr, WatchMode::once},
        {true, true, true, "xterm", WatchMode::once},
        {false, false, true, "xterm", WatchMode::refused},
        {false, true, false, "xterm", WatchMode::refused},
        {false, false, false, "dumb", WatchMode::refused},
        {false, true, true, nullptr, WatchMode::frames},
        {false, true, true, "", WatchMode::frames},
        {false, true, true, "dumb", WatchMode::frames},
        {false, true, true, "dumb-ish", WatchMode::live},
        {false, true, true, "xterm-256color", WatchMode::live},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watchMode(c.once, c.out, c.in, c.term), c.mode)
            << c.once << c.out << c.in << (c.term ? c.term : "(unset)");
    EXPECT_EQ(watchRefusal(),
              "velko watch needs a terminal; use velko watch --once for one frame as text");
}

// Ports are read for the ports view, for a port: term and for a term made of digits alone, even as
// the second word in "chrome 443". Digits inside a word (h264) or belonging to another key
// (pid:42, cpu>5) do not count.
TEST(WatchLoop, TicksReadPortsOnlyWhenTheViewOrTheFilterNeedsThem) {
    struct Case {
        D::View view;
        const char* filter;
        bool ports;
    };
    const std::vector<Case> cases{
        {D::View::apps, "", false},
        {D::View::ports, "", true},
        {D::View::apps, "port:3000", true},
        {D::View::apps, "8080", true},  // digits alone may be a port
        {D::View::apps, "chrome 443", true},
        {D::View::apps, "chrome", false},
        {D::View::apps, "h264", false},
        {D::View::apps, "pid:42", false},
        {D::View::apps, "cpu>5", false},
        {D::View::history, "", false},
    };
    for (const auto& c : cases) {
        D::State state;
        state.view = c.view;
        // A filter that failed to parse would leave the row testing some other state, so the test
        // stops here and shows the parser's message.
        ASSERT_TRUE(state.setFilter(c.filter)) << c.filter << ": " << state.filterError;
        EXPECT_EQ(tickNeedsPorts(state), c.ports) << c.filter;
    }
}

TEST(WatchLoop, TheHistoryChartIsReadEverySixtiethTickOfItsView) {
    D::State history;
    history.view = D::View::history;
    D::State apps;
    std::vector<int> refreshed;
    // Counting starts at 1, as tick 0 would also divide by 60. The apps state runs through the
    // same ticks to show that the view matters as well as the number.
    for (int tick = 1; tick <= 180; ++tick) {
        if (tickRefreshesHistory(history, tick)) refreshed.push_back(tick);
        EXPECT_FALSE(tickRefreshesHistory(apps, tick)) << tick;
    }
    EXPECT_EQ(refreshed, (std::vector<int>{60, 120, 180}));
}

TEST(WatchLoop, TicksKeepTheirPaceAndAStallGivesNoBurst) {
    // Time points are made up from the clock's epoch and passed in, so the test checks seconds of
    // schedule without sleeping.
    const TickSchedule::Clock::time_point t0{};
    TickSchedule ticks(1s, t0);
    EXPECT_EQ(ticks.next(), t0 + 1s);
    EXPECT_EQ(ticks.wait(t0), 1000ms);
    // Half a millisecond is left, and the wait is cut down to whole milliseconds, giving 0 rather
    // than rounding up to 1.
    EXPECT_EQ(ticks.wait(t0 + 999ms + 500us), 0ms);  // less than a millisecond left: due
    EXPECT_EQ(ticks.wait(t0 + 5s), 0ms);

    // A tick that took 300 ms keeps the pace from the start, not from its end.
    ticks.advance(t0 + 1300ms);
    // The tick due at 1 s finished at 1.3 s. The next is one period after the due time, 2 s, and
    // not 2.3 s, so running time does not add up to a drift.
    EXPECT_EQ(ticks.next(), t0 + 2s);
    // A stall of 4.5 s: the next tick follows a full period after it, once.
    ticks.advance(t0 + 6500ms);
    // The tick due at 2 s ended at 6.5 s. Stepping on from the due time would give 3 s, already
    // past, and then a string of overdue ticks; the schedule starts over from 6.5 s instead.
    EXPECT_EQ(ticks.next(), t0 + 7500ms);
    ticks.advance(t0 + 7500ms);
    EXPECT_EQ(ticks.next(), t0 + 8500ms);

    // 0.1 has no exact binary form, yet the conversion must land on exactly 100 ms in the clock's
    // own units.
    EXPECT_EQ(secondsAsDuration(0.1),
              std::chrono::duration_cast<TickSchedule::Clock::duration>(100ms));
    EXPECT_EQ(secondsAsDuration(2.5),
              std::chrono::duration_cast<TickSchedule::Clock::duration>(2500ms));
}

TEST(WatchLoop, SlowerReadingsAreDueWhenNeverTakenOrOlderThanTheirPeriod) {
    // The steady clock starts near boot: a reading never taken is due even then.
    const Every::Clock::time_point boot{};
    // A period of 10 s: taken at 3 s, the reading is still fresh at 13 s and due a millisecond
    // later. Asking whether it is due changes nothing, as the two first questions show; taken() is
    // what restarts the period.
    Every every(10s);
    EXPECT_TRUE(every.due(boot));
    EXPECT_TRUE(every.due(boot + 3s));
    every.taken(boot + 3s);
    EXPECT_FALSE(every.due(boot + 3s));
    EXPECT_FALSE(every.due(boot + 13s));  // exactly the period: not yet
    EXPECT_TRUE(every.due(boot + 13s + 1ms));
    every.taken(boot + 20s);
    EXPECT_FALSE(every.due(boot + 25s));
}

// The metric arrives as a word and the filter as typed text, and both end up parsed in the state.
// A filter that cannot be parsed throws Failure, so no half-made state comes back.
TEST(WatchLoop, TheFirstStateTakesTheMetricAndTheFilterOrSaysWhyNot) {
    const D::State memory = initialWatchState("memory", "");
    EXPECT_EQ(memory.metric, Metric::memory);
    EXPECT_TRUE(memory.query.terms.empty());

    const D::State filtered = initialWatchState("cpu", "port:3000");
    EXPECT_EQ(filtered.metric, Metric::cpu);
    EXPECT_EQ(filtered.filter, "port:3000");
    EXPECT_EQ(filtered.query.terms.size(), 1u);

    try {
        (void)initialWatchState("cpu", "/[unclosed/");
        ADD_FAILURE() << "a filter that does not parse was taken";
    } catch (const Failure& f) {
        EXPECT_THAT(f.what(), ::testing::StartsWith("The filter does not parse: "));
        // The text must go on after the prefix: a message that stopped at the colon would not tell
        // the user what is wrong.
        EXPECT_GT(std::string(f.what()).size(), std::string("The filter does not parse: ").size());
    }
}

// Records what the keys asked for; quitting succeeds as told.
class RecordedEffects final : public WatchEffects {
public:
    explicit RecordedEffects(bool quitWorks) : quitWorks_(quitWorks) {}
    void inspect(int32_t pid) override { calls.push_back("inspect " + std::to_string(pid)); }
    // The call is recorded before the result is returned, so a quit that fails still shows up in
    // calls.
    bool quit(const AppGroup& app) override {
        calls.push_back("quit " + app.name);
        return quitWorks_;
    }
    void refreshPorts() override { calls.push_back("ports"); }
    void refreshHistory(const D::State&) override { calls.push_back("history"); }
    void refreshAgents() override { calls.push_back("agents"); }
    std::vector<std::string> calls;

private:
    bool quitWorks_;
};

// perform() turns an action into at most one call on the effects. Quitting needs a pending app and
// inspecting needs a pid; without them nothing is called and no message appears. The none and
// leave rows carry both a pending app and a pid, to show that these actions leave them alone.
TEST(WatchLoop, KeysActionsReachTheSamplerAndQuittingSaysWhatCameOfIt) {
    AppGroup safari;
    safari.id = safari.name = "Safari";
    struct Case {
        const char* what;
        D::Action action;
        bool pendingQuit;
        std::optional<int32_t> inspectPid;
        bool quitWorks;
        std::vector<std::string> calls;
        const char* message;
    };
    const std::vector<Case> cases{
        {"quit, reached",
         D::Action::quitApp,
         true,
         {},
         true,
         {"quit Safari"},
         "Asked Safari to quit."},
        {"quit, not reached",
         D::Action::quitApp,
         true,
         {},
         false,
         {"quit Safari"},
         "Could not quit Safari: some of its processes could not be signalled."},
        {"quit with nothing asked about", D::Action::quitApp, false, {}, true, {}, ""},
        {"inspect", D::Action::inspect, false, 42, true, {"inspect 42"}, ""},
        {"inspect with no process", D::Action::inspect, false, {}, true, {}, ""},
        {"ports", D::Action::refreshPorts, false, {}, true, {"ports"}, ""},
        {"history", D::Action::refreshHistory, false, {}, true, {"history"}, ""},
        {"agents", D::Action::refreshAgents, false, {}, true, {"agents"}, ""},
        {"none", D::Action::none, true, 42, true, {}, ""},
        {"leave", D::Action::leave, true, 42, true, {}, ""},
    };
    for (const auto& c : cases) {
        D::State state;
        if (c.pendingQuit) {
            state.pendingQuit = safari;
            state.question = "Quit Safari? y/n";
        }
        state.inspectPid = c.inspectPid;
        RecordedEffects effects(c.quitWorks);
        perform(c.action, state, effects);
        EXPECT_EQ(effects.calls, c.calls) << c.what;
        EXPECT_EQ(state.message, c.message) << c.what;
        if (c.action == D::Action::quitApp) {
            // The question is gone afterwards, whatever came of it.
            EXPECT_FALSE(state.pendingQuit) << c.what;
            EXPECT_EQ(state.question, "") << c.what;
        } else {
            EXPECT_EQ(state.pendingQuit.has_value(), c.pendingQuit) << c.what;
        }
    }
}

// Columns and lines fall back separately, to 120 and 40, so one bad variable does not spoil the
// other. Values from 1 to 9999 count. 10000, zero, negative numbers, trailing letters and a number
// too long for strtol give the default.
TEST(WatchLoop, PlainFrameSizeFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        size_t columns, lines;
    };
    const std::vector<Case> cases{
        {{}, 120, 40},
        {{{"COLUMNS", "80"}, {"LINES", "24"}}, 80, 24},
        {{{"COLUMNS", "200"}}, 200, 40},
        {{{"COLUMNS", ""}, {"LINES", "30"}}, 120, 30},
        {{{"COLUMNS", "0"}, {"LINES", "-5"}}, 120, 40},
        {{{"COLUMNS", "80x"}, {"LINES", " 24"}}, 120, 24},  // strtol skips leading blanks
        {{{"COLUMNS", "9999"}, {"LINES", "10000"}}, 9999, 40},
        {{{"COLUMNS", "99999999999999999999"}}, 120, 40},
    };
    for (const auto& c : cases) {
        // The lookup behaves like getenv: null for an unset name, otherwise a pointer that stays
        // valid because it points into the row's own map.
        const auto [columns, lines] = sizeFromEnvironment([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(columns, c.columns);
        EXPECT_EQ(lines, c.lines);
    }
}

// The literal is split before b because a hex escape swallows all hex digits that follow, and b is
// one.
TEST(WatchLoop, CellsOfWideAndMultiByteCharacters) {
    // "a", "é" (2 bytes, 1 cell), "漢" (3 bytes, 2 cells), "b".
    const std::string text =
        "a\xC3\xA9\xE6\xBC\xA2"
        "b";
    struct Case {
        size_t cell, byte;
    };
    // The bytes begin at 0 for a, 1 for é, 3 for 漢 and 6 for b, and the text ends at 7. Cell 3 is
    // the right half of 漢, so the answer moves on to byte 6 instead of cutting the character.
    // Cells past the end give the length, 7.
    const std::vector<Case> cases{
        {0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 6}, {5, 7}, {50, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(byteAtCell(text, c.cell), c.byte) << c.cell;
    EXPECT_EQ(byteAtCell("", 3), 0u);
}

}  // namespace
}  // namespace velko::cli
