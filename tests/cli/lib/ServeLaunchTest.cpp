// Which command lines the everyday program hands to the server program, and where it
// looks for it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ServeLaunch.hpp"

namespace velko::cli {
namespace {

TEST(ServeLaunch, OnlyServeAsTheCommandWordHandsOver) {
    struct Case {
        std::vector<std::string_view> words;  // after the program's name
        bool serve;
    };
    const std::vector<Case> cases{
        {{"serve"}, true},
        {{"serve", "--help"}, true},
        {{"--json", "serve", "--listen", "0.0.0.0:1"}, true},
        {{"--json", "--demo-data", "serve"}, true},
        {{}, false},
        {{"--help"}, false},
        {{"status"}, false},
        {{"find", "serve"}, false},  // a query that happens to be the word
        {{"history", "series", "serve"}, false},
        {{"server"}, false},
        {{"Serve"}, false},
        {{"", "serve"}, false},  // an empty word is a word
    };
    for (const auto& c : cases) {
        std::string line;
        for (auto w : c.words) line += std::string(w) + " ";
        EXPECT_EQ(isServeCommandLine(c.words), c.serve) << line;
    }
}

TEST(ServeLaunch, TheServerIsLookedForNextToThisProgramThenInLibexec) {
    EXPECT_EQ(
        serverCandidates("/work/build/velko", "/usr/libexec/velko"),
        (std::vector<std::string>{"/work/build/velko-serve", "/usr/libexec/velko/velko-serve"}));
    EXPECT_EQ(serverCandidates("", "/usr/libexec/velko"),
              (std::vector<std::string>{"/usr/libexec/velko/velko-serve"}));
    EXPECT_EQ(triedText({{"/a/velko-serve", "No such file or directory"},
                         {"/b/velko-serve", "Permission denied"}}),
              "tried /a/velko-serve (No such file or directory), /b/velko-serve (Permission "
              "denied)");
}

}  // namespace
}  // namespace velko::cli
