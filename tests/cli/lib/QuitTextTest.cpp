// velko quit's question, its answers and what is said after: only a plain yes quits,
// and the counts and verbs match what was done.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "QuitText.hpp"

namespace velko::cli {
namespace {

// Checks the quit command's question and messages against exact strings, using string streams for
// the terminal and invented app groups, so no real process is involved. askToQuit turns one line
// of input into a decision, and the text functions and quitVerdictJson describe the outcome from a
// group. This builder supplies those groups, numbering pids upward from 100.
AppGroup appWith(const std::string& name, size_t processes) {
    AppGroup g;
    g.id = name;
    g.name = name;
    for (size_t i = 0; i < processes; ++i) {
        ProcessSample p;
        p.pid = static_cast<int32_t>(100 + i);
        p.name = name;
        g.processes.push_back(p);
    }
    return g;
}

TEST(QuitText, OnlyAPlainYesOnTheFirstLineQuits) {
    struct Case {
        const char* input;
        bool yes;
    };
    // The whole first line has to be y or yes in any letter case: a leading space or a trailing
    // word makes it a no. "YeS" counts without a newline, and input that ends at once is a no.
    const std::vector<Case> cases{
        {"y\n", true},   {"Y\n", true},        {"yes\n", true}, {"YeS", true},
        {"n\n", false},  {"\n", false},        {"", false},     {"yes please\n", false},
        {" y\n", false}, {"no\nyes\n", false}, {"ye\n", false}, {"yess\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        EXPECT_EQ(askToQuit("Quit Safari (3 processes)?", in, out), c.yes) << c.input;
        // The prompt appears exactly once for each input, so a bad answer does not ask again.
        EXPECT_EQ(out.str(), "Quit Safari (3 processes)? [y/N] ") << c.input;
    }
}

TEST(QuitText, WhatIsSaidAfterCountsTheProcessesAndNamesTheWay) {
    struct Case {
        size_t processes;
        bool force;
        const char* text;
    };
    // Only a count of 1 takes the singular; 0 reads "processes".
    const std::vector<Case> cases{
        {1, false, "Asked Safari to quit (1 process)."},
        {3, false, "Asked Safari to quit (3 processes)."},
        {1, true, "Killed Safari (1 process)."},
        {0, true, "Killed Safari (0 processes)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quitDoneText(appWith("Safari", c.processes), c.force), c.text)
            << c.processes << c.force;
    const AppGroup safari = appWith("Safari", 2);
    EXPECT_EQ(askedToQuitText(safari), "Asked Safari to quit.");
    EXPECT_EQ(quitFailedText(safari),
              "Could not quit Safari: some of its processes could not be signalled.");
    // The suggested command repeats the query as typed, "saf", while the end of the sentence uses
    // the name of the app that was found.
    EXPECT_EQ(notAskingText("saf", safari),
              "Not asking without a terminal: run velko quit saf --yes to quit Safari.");
}

TEST(QuitText, TheVerdictCarriesTheAppOnlyWhenOneWasFound) {
    Queries::QuitVerdict none{false, "No app matches \"zzz\".", std::nullopt};
    const auto a = quitVerdictJson(none);
    EXPECT_EQ(a.at("ok"), false);
    EXPECT_EQ(a.at("verdict"), "No app matches \"zzz\".");
    // The key must be absent, because contains would also be true for an app set to null.
    EXPECT_FALSE(a.contains("app"));

    Queries::QuitVerdict found{true, "Quit Safari?", appWith("Safari", 2)};
    const auto b = quitVerdictJson(found);
    EXPECT_EQ(b.at("ok"), true);
    EXPECT_EQ(b.at("app").at("name"), "Safari");
    EXPECT_EQ(b.at("app").at("processes").size(), 2u);
}

}  // namespace
}  // namespace velko::cli
