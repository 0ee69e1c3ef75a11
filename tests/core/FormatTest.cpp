/*
 * Pins the exact text Fmt's functions produce, mostly with tables of inputs and expected strings.
 * Fmt keeps its settings (bits, Fahrenheit, per-Mac CPU, core count) in static variables read at
 * call time, so a test sets them before the call and the fixture puts them back afterwards. A
 * recurring rule in the expectations is that the number of decimals is picked from the unrounded
 * value and rounding comes last.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velko/Format.hpp"

namespace velko {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every test starts from the initial settings and leaves them as it found them.
class FormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before a test can overwrite it: the count depends on the machine, so unlike the
        // three flags it has no fixed value to go back to.
        savedCores = Fmt::logicalCores;
        Fmt::useBits = false;
        Fmt::fahrenheit = false;
        Fmt::cpuPerMac = false;
    }
    void TearDown() override {
        Fmt::useBits = false;
        Fmt::fahrenheit = false;
        Fmt::cpuPerMac = false;
        Fmt::logicalCores = savedCores;
    }
    int savedCores = 0;
};

struct DoubleCase {
    double value;
    int digits;
    const char* expected;
};

// 123456789 scales to 123.456789 and, being 100 or more, loses its decimals: "123 MB". 999999
// scales to 999.999 and prints as "1000 KB" instead of moving up to MB, because the unit is
// settled before rounding.
TEST_F(FormatTest, BytesThresholdsRoundingAndUnits) {
    const std::vector<DoubleCase> cases = {
        {0, 1, "0 B"},
        {999.9, 1, "999 B"},  // truncated, not rounded, below 1000
        {1000, 1, "1.0 KB"},
        {1500, 1, "1.5 KB"},
        {1500, 2, "1.50 KB"},
        {1500, 0, "2 KB"},
        {99949, 1, "99.9 KB"},
        {99950, 1, "100.0 KB"},  // digit count is chosen before rounding
        {100000, 1, "100 KB"},
        {999999, 1, "1000 KB"},
        {123456789, 1, "123 MB"},
        {1.5e6, 1, "1.5 MB"},
        {150e9, 1, "150 GB"},
        {2e15, 1, "2.0 PB"},
        {5e18, 1, "5000 PB"},  // units stop at PB after five divisions
        {-5, 1, "0 B"},
        {-1e12, 1, "0 B"},
        {nan, 1, "0 B"},
        {inf, 1, "0 B"},
        {-inf, 1, "0 B"},
        {1250, 1, "1.2 KB"},  // 1.25 is exact in binary: ties go to even like printf
        {1350, 1, "1.4 KB"},  // 1.35 is slightly above in binary
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fmt::bytes(c.value, c.digits), c.expected)
            << "bytes(" << c.value << ", " << c.digits << ")";
    }
}

TEST_F(FormatTest, BytesOfIntegersMatchTheDoubleForm) {
    EXPECT_EQ(Fmt::bytes(uint64_t{5'000'000'000'000'000'000u}), "5000 PB");
    EXPECT_EQ(Fmt::bytes(uint64_t{999}), "999 B");
    EXPECT_EQ(Fmt::bytes(1000), "1.0 KB");      // int
    // Read as unsigned, -7 would become about 1.8e19 and print as "18447 PB", so the sign has to
    // survive until the floor at zero.
    EXPECT_EQ(Fmt::bytes(int64_t{-7}), "0 B");  // a negative signed size
    EXPECT_EQ(Fmt::bytes(uint32_t{2048}, 2), "2.05 KB");
}

// Bytes are multiplied by 8 before the unit is chosen: 124.9 gives 999.2, cut to "999 bps", while
// 125 gives exactly 1000 and becomes "1.0 Kbps".
TEST_F(FormatTest, RateInBytesAndBits) {
    struct Case {
        bool bits;
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {false, 1500, "1.5 KB/s"},
        {false, 512, "512 B/s"},
        {false, 1.2e6, "1.2 MB/s"},
        {false, -3, "0 B/s"},
        {true, 1500, "12.0 Kbps"},
        {true, 10, "80 bps"},
        {true, 124.9, "999 bps"},
        {true, 125, "1.0 Kbps"},
        {true, 187500, "1.5 Mbps"},
        {true, 15e6, "120 Mbps"},
        {true, 12.5e6, "100 Mbps"},
        {true, 1.25e12, "10000 Gbps"},  // stops at Gbps after three divisions
        {true, -1, "0 bps"},
        {true, nan, "0 bps"},
    };
    for (const auto& c : cases) {
        Fmt::useBits = c.bits;
        EXPECT_EQ(Fmt::rate(c.value), c.expected) << "rate(" << c.value << ") bits=" << c.bits;
    }
}

// The compact form keeps a decimal only below 10, where rate() keeps it below 100: 150 bytes are
// 1200 bits, hence "1.2K", while 1500 bytes give "12K" here and "12.0 Kbps" there.
TEST_F(FormatTest, ShortRate) {
    struct Case {
        bool bits;
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {false, 512, "512B"},  {false, 999.6, "1000B"},  // below 1000 no division; %.0f rounds
        {false, 1500, "1.5K"}, {false, 9999, "10.0K"},   // 9.999 is below 10, so one digit
        {false, 10000, "10K"}, {false, 12e6, "12M"},    {false, 3e12, "3000G"}, {false, -1, "0B"},
        {true, 10, "80b"},     {true, 1500, "12K"},     {true, 150, "1.2K"},
    };
    for (const auto& c : cases) {
        Fmt::useBits = c.bits;
        EXPECT_EQ(Fmt::shortRate(c.value), c.expected)
            << "shortRate(" << c.value << ") bits=" << c.bits;
    }
}

// A percentage is neither floored at zero nor capped; only NaN and the infinities become zero,
// with the requested digits. 0.25 is an exact tie and goes to the even 0.2, while 0.05 lies
// slightly above its decimal value in binary and gives 0.1.
TEST_F(FormatTest, Percent) {
    const std::vector<DoubleCase> cases = {
        {12.34, 1, "12.3%"},  {50, 0, "50%"},
        {0.05, 1, "0.1%"},    {0.25, 1, "0.2%"},
        {99.95, 1, "100.0%"}, {-4.2, 1, "-4.2%"},
        {nan, 1, "0.0%"},     {inf, 0, "0%"},
        {-inf, 2, "0.00%"},   {1e20, 0, "100000000000000000000%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fmt::percent(c.value, c.digits), c.expected)
            << "percent(" << c.value << ", " << c.digits << ")";
    }
}

TEST_F(FormatTest, CpuPerCoreAndPerMac) {
    struct Case {
        bool perMac;
        int cores;
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {false, 8, 7.26, "7.3%"},  {false, 8, 12.7, "13%"},
        {false, 8, 9.99, "10.0%"},  // digit count chosen before rounding
        {false, 8, 150, "150%"},   {true, 10, 200, "20%"},
        {true, 10, 99.9, "10.0%"},  // 99.9 < 10 cores × 10: one digit
        {true, 10, 100, "10%"},    {true, 1, 50, "50%"},
        {true, 1, 5, "5.0%"},      {true, 0, 50, "50%"},  // fewer than two cores: no division
    };
    for (const auto& c : cases) {
        Fmt::cpuPerMac = c.perMac;
        // With per-Mac on and 10 cores, 200 is divided to 20 and shown as "20%". The choice of
        // decimals looks at the divided value, not the input.
        Fmt::logicalCores = c.cores;
        EXPECT_EQ(Fmt::cpu(c.value), c.expected)
            << "cpu(" << c.value << ") perMac=" << c.perMac << " cores=" << c.cores;
    }
}

// Holds in whatever order the tests run only because TearDown restores the count: the CPU test's
// last row sets it to 0.
TEST_F(FormatTest, LogicalCoresStartsAsTheMachineCount) { EXPECT_GE(savedCores, 1); }

TEST_F(FormatTest, TemperatureInCelsiusAndFahrenheit) {
    EXPECT_EQ(Fmt::temp(52.4), "52\u00B0C");
    EXPECT_EQ(Fmt::temp(52.5), "52\u00B0C");  // exact tie goes to even, as printf
    EXPECT_EQ(Fmt::temp(-3.6), "-4\u00B0C");
    EXPECT_DOUBLE_EQ(Fmt::tempValue(52), 52);
    Fmt::fahrenheit = true;
    EXPECT_EQ(Fmt::temp(100), "212\u00B0F");
    EXPECT_EQ(Fmt::temp(52.2), "126\u00B0F");
    EXPECT_EQ(Fmt::temp(-40), "-40\u00B0F");
    EXPECT_DOUBLE_EQ(Fmt::tempValue(100), 212);
}

TEST_F(FormatTest, WattsAndRpm) {
    // Below 0.1 W the unit is milliwatts: 0.0999 is 99.9 mW and rounds to "100 mW", although 0.1
    // prints as "0.1 W". From 10 W up the decimal goes.
    const std::vector<std::pair<double, const char*>> watts = {
        {0.05, "50 mW"},  {0.04, "40 mW"}, {0.0999, "100 mW"}, {0.1, "0.1 W"}, {3.24, "3.2 W"},
        {9.96, "10.0 W"}, {10, "10 W"},    {15.4, "15 W"},     {0, "0 mW"},
    };
    for (const auto& [value, expected] : watts)
        EXPECT_EQ(Fmt::watts(value), expected) << "watts(" << value << ")";
    EXPECT_EQ(Fmt::rpm(2400.4), "2400 rpm");
    EXPECT_EQ(Fmt::rpm(0), "0 rpm");
}

// Time is cut, not rounded, and shown in at most two units: 3599 drops its 59 seconds, and 90000
// is 86400 + 3600, so "1d 1h". The clamp matters because converting infinity to an integer is
// undefined in C++.
TEST_F(FormatTest, DurationAtEachBoundary) {
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "0s"},
        {59.9, "59s"},
        {60, "1m"},
        {3599, "59m"},
        {3600, "1h 0m"},
        {3720, "1h 2m"},
        {86399, "23h 59m"},
        {86400, "1d 0h"},
        {90000, "1d 1h"},
        {-5, "0s"},
        {nan, "0s"},
        {-inf, "0s"},
        {inf, "106751991167300d 15h"},  // clamped to the largest 64-bit count of seconds
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(Fmt::duration(value), expected) << "duration(" << value << ")";
}

// A negative count, -30 as well as -1, gives the placeholder, while 0 is a real value and prints
// as "0m".
TEST_F(FormatTest, Minutes) {
    const std::vector<std::pair<int, const char*>> cases = {
        {-1, "Calculating\u2026"},
        {-30, "Calculating\u2026"},
        {0, "0m"},
        {45, "45m"},
        {59, "59m"},
        {60, "1h 0m"},
        {125, "2h 5m"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(Fmt::minutes(value), expected) << "minutes(" << value << ")";
}

TEST_F(FormatTest, DecimalPointIgnoresTheProcessLocale) {
    const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // A failed setlocale returns null and changes nothing, so the skip below has no locale to
    // restore.
    if (!chosen) chosen = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_EQ(Fmt::bytes(1500.0), "1.5 KB");
    EXPECT_EQ(Fmt::percent(12.34, 1), "12.3%");
    EXPECT_EQ(Fmt::watts(3.2), "3.2 W");
    // The locale belongs to the whole process; without this, later tests would run with a decimal
    // comma.
    std::setlocale(LC_NUMERIC, "C");
}

// The smallest int64_t has no positive counterpart, so negating it to group its digits would
// overflow; one row covers that extreme.
TEST_F(FormatTest, NumberGroupsInTheLocale) {
    struct Case {
        const char* locale;
        int64_t value;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"en_US", 1234567, "1,234,567"},
        {"en_US", 999, "999"},
        {"en_US", -1234, "-1,234"},
        {"en_US", 0, "0"},
        {"en_US", std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
        {"de_DE", 1234567, "1.234.567"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fmt::number(c.value, c.locale), c.expected) << c.locale << " " << c.value;
}

TEST_F(FormatTest, NumberInTheDefaultLocaleKeepsEveryDigit) {
    std::string digits;
    // Separators vary with the machine's locale. The bytes of a multi-byte UTF-8 separator are
    // above 0x7F, so none passes for a digit.
    for (char ch : Fmt::number(1234567))
        if (ch >= '0' && ch <= '9') digits += ch;
    EXPECT_EQ(digits, "1234567");
}

// Units are truncated: 3599 seconds stay "59 min." and 8 days are "1 wk.", while exactly 60
// seconds already counts as a minute. Negative offsets lie in the past.
TEST_F(FormatTest, RelativePicksTheLargestUnitInShortStyle) {
    const Instant now = 1736942400;  // 2025-01-15 12:00:00 UTC, far from any DST change
    struct Case {
        double offset;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {-120, "2 min. ago"},      {3 * 3600, "in 3 hr."}, {-59, "59 sec. ago"},
        {-60, "1 min. ago"},       {-3599, "59 min. ago"}, {-2 * 86400, "2 days ago"},
        {-8 * 86400, "1 wk. ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Fmt::relative(now + c.offset, now, "en_US"), c.expected) << "offset " << c.offset;
}

TEST_F(FormatTest, RelativeOfAnUndefinedDateIsEmpty) {
    EXPECT_EQ(Fmt::relative(nan, 1736942400, "en_US"), "");
}

}  // namespace
}  // namespace velko
