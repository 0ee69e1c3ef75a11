#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileText.hpp"

namespace velko::toolbox {
namespace {

TEST(FileText, LinesEndAtLineFeedsWithoutAnEmptyLastLine) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo", {"one", "two"}},
        {"one\n\ntwo\n\n", {"one", "", "two", ""}},
        {"a\r\nb", {"a\r", "b"}},  // a carriage return stays for the caller to drop
    };
    for (const auto& c : cases) EXPECT_EQ(lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(FileText, LowercaseTouchesOnlyAsciiCapitals) {
    EXPECT_EQ(lowercase("Firefox-ESR_2.AppImage"), "firefox-esr_2.appimage");
    EXPECT_EQ(lowercase("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
    // UTF-8 bytes of "ÉCOLE" keep their capital É: only ASCII is folded.
    EXPECT_EQ(lowercase("\xC3\x89"
                        "COLE"),
              "\xC3\x89"
              "cole");
    EXPECT_EQ(lowercase(""), "");
}

}  // namespace
}  // namespace velko::toolbox
