// Decimal numbers as users and tools write them: one optional sign, the whole text a
// number, nothing else.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velko/Text.hpp"

namespace velko {
namespace {

TEST(Text, DecimalReadsTheWholeTextWithOneOptionalSign) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"12.5", 12.5},
        {"-3", -3.0},
        {"+.5", 0.5},
        {"1e3", 1000.0},
        {"0", 0.0},
        // A second sign, a lone sign, trailing or leading text and blanks are not numbers.
        {"+-3", std::nullopt},
        {"++3", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"12.5%", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::decimal(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velko
