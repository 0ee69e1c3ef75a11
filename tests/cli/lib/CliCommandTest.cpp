// The shape the listing commands share: JSON under --json whatever the rows, the
// command's own sentence when there are none, else the text of the rows.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Command.hpp"

namespace velko::cli {
namespace {

std::string shown(bool json, const std::vector<int>& rows) {
    std::ostringstream out;
    showRows(out, json, rows, "Nothing.\n", [](const std::vector<int>& r) {
        std::string text;
        for (int v : r) text += std::to_string(v) + ";";
        return text + "\n";
    });
    return out.str();
}

TEST(CliCommand, ListingShowsJsonTheEmptySentenceOrTheRows) {
    struct Case {
        bool json;
        std::vector<int> rows;
        std::string expected;
    };
    const Case cases[] = {
        {false, {}, "Nothing.\n"},
        {false, {3, 1}, "3;1;\n"},
        // An empty list is still a JSON document, never the sentence.
        {true, {}, "[]\n"},
        {true, {3, 1}, "[\n  3,\n  1\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.json, c.rows), c.expected) << "json=" << c.json;
}

}  // namespace
}  // namespace velko::cli
