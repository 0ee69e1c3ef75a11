// What the velko command accepts on its command line: history times, and the refusals
// CLI11 prints for values a command does not take.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Checks.hpp"
#include "HistoryText.hpp"

namespace velko::cli {
namespace {

// Local time is UTC while a test runs, so times without a zone have one answer.
class CliTimes : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved;
};

TEST_F(CliTimes, ParseTimeReadsUnixSecondsAndIso8601) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const double t = 1738332300;  // 2025-01-31T14:05:00Z
    for (const Case& c : std::vector<Case>{
             {"1738332300", t},
             {"1738332300.5", t + 0.5},
             {"-5", -5.0},
             {"2025-01-31T14:05:00Z", t},
             {"2025-01-31t14:05:00z", std::nullopt},  // only the separator "T" or a blank
             {"2025-01-31T14:05:00z", t},
             {"2025-01-31T14:05", t},  // no zone: local, here UTC
             {"2025-01-31 14:05:00+01:00", t - 3600},
             {"2025-01-31T14:05:00-0130", t + 5400},
             {"2025-01-31T14:05:00.25Z", t + 0.25},
             {"2025-01-31T14:05:00,5Z", t + 0.5},
             {"2025-01-31", 1738281600.0},
             {"2024-02-29T23:59:60Z", 1709251200.0},  // a leap second is the next minute
             // refused
             {"", std::nullopt},
             {"yesterday", std::nullopt},
             {"1e3", std::nullopt},
             {"253402300800", std::nullopt},  // past the year 9999
             {"2025-1-31", std::nullopt},
             {"2025-13-01", std::nullopt},
             {"2025-00-10", std::nullopt},
             {"2025-01-32", std::nullopt},
             {"2025-01-31T24:00", std::nullopt},
             {"2025-01-31T14:60", std::nullopt},
             {"2025-01-31T14:05:61", std::nullopt},
             {"2025-01-31T14:05:00.Z", std::nullopt},
             {"2025-01-31T-1:30", std::nullopt},
             {"2025-01-31T14:05:00+24:00", std::nullopt},
             {"2025-01-31T14:05:00Zjunk", std::nullopt},
             {"2025-01-31T14", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseTime(c.text), c.seconds);
    }
}

TEST_F(CliTimes, APeriodDefaultsToTheLastDay) {
    const Instant now = 1738332300;
    using Span = std::pair<Instant, Instant>;
    EXPECT_EQ(historySpan("", "", now), (Span{now - 86400, now}));
    EXPECT_EQ(historySpan("2025-01-31T00:00:00Z", "", now), (Span{1738281600, now}));
    EXPECT_EQ(historySpan("", "1738000000", now), (Span{now - 86400, 1738000000}));
    EXPECT_EQ(historySpan("1700000000", "1700003600.5", now), (Span{1700000000, 1700003600.5}));
}

TEST_F(CliTimes, LocalTimeWritesTheInstantInTheGivenFormat) {
    EXPECT_EQ(localTime(1738332300.9), "2025-01-31 14:05");
    EXPECT_EQ(localTime(1738332300, "%H:%M:%S"), "14:05:00");
}

TEST(CliChecks, RefusalsSayWhatIsWrongAndAcceptedValuesSayNothing) {
    using Check = std::function<std::string(const std::string&)>;
    struct Case {
        const char* what;
        Check check;
        const char* text;
        const char* refusal;  // "" when taken
    };
    const Check metric = [](const std::string& t) { return metricProblem(t); };
    const Check bareMetric = [](const std::string& t) { return metricProblem(t, false); };
    for (const Case& c : std::vector<Case>{
             {"metric", metric, "memory", ""},
             {"metric", metric, "ram",
              "unknown metric \"ram\" (use cpu, memory, power, gpu, disk, network)"},
             {"metric", metric, "CPU",
              "unknown metric \"CPU\" (use cpu, memory, power, gpu, disk, network)"},
             {"watch metric", bareMetric, "ram", "unknown metric \"ram\""},
             {"limit", limitProblem, "0", ""},
             {"limit", limitProblem, "12", ""},
             {"limit", limitProblem, "-1", "the limit must be 0 or more, not -1"},
             {"time", timeProblem, "2025-01-31T14:05:00Z", ""},
             {"time", timeProblem, "yesterday", "not a time: yesterday"},
             {"column", columnProblem, "battery", ""},
             {"column", columnProblem, "volts", "unknown column: volts"},
             {"range", rangeProblem, "week", ""},
             {"range", rangeProblem, "fortnight", "unknown range: fortnight"},
             {"record interval", recordIntervalProblem, "0.1", ""},
             {"record interval", recordIntervalProblem, "86400", ""},
             {"record interval", recordIntervalProblem, "0.05",
              "the interval must be a number of seconds from 0.1 to 86400, not \"0.05\""},
             {"record interval", recordIntervalProblem, "86401",
              "the interval must be a number of seconds from 0.1 to 86400, not \"86401\""},
             {"record interval", recordIntervalProblem, "1s",
              "the interval must be a number of seconds from 0.1 to 86400, not \"1s\""},
             {"record interval", recordIntervalProblem, "nan",
              "the interval must be a number of seconds from 0.1 to 86400, not \"nan\""},
             {"serve interval", serveIntervalProblem, "0.01", ""},
             {"serve interval", serveIntervalProblem, "0",
              "the interval must be a number of seconds above 0 and at most 86400, not \"0\""},
             {"serve interval", serveIntervalProblem, "inf",
              "the interval must be a number of seconds above 0 and at most 86400, not \"inf\""},
             {"fan speed", fanSpeedProblem, "auto", ""},
             {"fan speed", fanSpeedProblem, "0", ""},
             {"fan speed", fanSpeedProblem, "2400.5", ""},
             {"fan speed", fanSpeedProblem, "-1", "expected auto or a speed in rpm, got -1"},
             {"fan speed", fanSpeedProblem, "12x", "expected auto or a speed in rpm, got 12x"},
             {"fan speed", fanSpeedProblem, "inf", "expected auto or a speed in rpm, got inf"},
             {"fan speed", fanSpeedProblem, "", "expected auto or a speed in rpm, got "},
         }) {
        SCOPED_TRACE(std::string(c.what) + " " + c.text);
        EXPECT_EQ(c.check(c.text), c.refusal);
    }
}

TEST(CliChecks, AFilterThatCannotBeReadAsMeantIsNamed) {
    EXPECT_EQ(filterProblem("chrome cpu>5 port:3000"), std::nullopt);
    const auto why = filterProblem("cpu>abc");
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->rfind("Can't read the filter: ", 0), 0u) << *why;
    EXPECT_NE(why->find("cpu>abc"), std::string::npos) << *why;
    EXPECT_EQ(why->back(), '.');
    // Two unreadable terms: both named, one reason.
    const auto two = filterProblem("cpu>abc mem>lots");
    ASSERT_TRUE(two.has_value());
    EXPECT_NE(two->find("; "), std::string::npos) << *two;

    EXPECT_EQ(joinWords({"chrome", "cpu>5"}), "chrome cpu>5");
    EXPECT_EQ(joinWords({}), "");
}

TEST(CliChecks, AServerTokenIsLongAndPlainAndLosesOnlyItsTrailingBlanks) {
    struct Case {
        const char* file;
        const char* kept;     // the token after trimming, when taken
        const char* refusal;  // the message, when refused
    };
    for (const Case& c : std::vector<Case>{
             {"0123456789abcdef\n", "0123456789abcdef", nullptr},
             {"0123456789abcdef \t\r\n", "0123456789abcdef", nullptr},
             {"  0123456789abcdef", "  0123456789abcdef",
              "the token in t has blanks or control characters"},
             {"", "", "the token file t is empty"},
             {"\n\n", "", "the token file t is empty"},
             {"short-token\n", "short-token", "the token in t is shorter than 16 characters"},
             {"0123456789 abcdef", nullptr, "the token in t has blanks or control characters"},
             {"0123456789\x01"
              "abcdef",
              nullptr, "the token in t has blanks or control characters"},
             {"0123456789\x7f"
              "abcdef",
              nullptr, "the token in t has blanks or control characters"},
         }) {
        SCOPED_TRACE(c.file);
        std::string token = c.file;
        const auto problem = tokenProblem(token, "t");
        EXPECT_EQ(problem, c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt);
        if (c.kept) {
            EXPECT_EQ(token, c.kept);
        }
    }
}

TEST(CliChecks, OnlyYOrYesIsYes) {
    for (const char* yes : {"y", "Y", "yes", "YES", "Yes"}) EXPECT_TRUE(isYes(yes)) << yes;
    for (const char* no : {"", "n", "no", "ye", "yes please", " y", "y "})
        EXPECT_FALSE(isYes(no)) << no;
}

}  // namespace
}  // namespace velko::cli
