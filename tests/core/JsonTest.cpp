/*
 * Checks that the JSON helpers decode strictly, giving no value instead of converting a wrong type
 * or filling in a missing key. Sample stands for any record: nlohmann::json finds its to_json and
 * from_json by argument-dependent lookup, and the tests encode, decode and compare through them.
 */
#include <gtest/gtest.h>

#include "velko/Json.hpp"

namespace velko {
namespace {

struct Sample {
    int32_t count = 0;
    double ratio = 0;
    std::optional<std::string> label;
    bool operator==(const Sample&) const = default;
};

void to_json(nlohmann::json& j, const Sample& s) {
    j = {{"count", s.count}, {"ratio", s.ratio}};
    // Adds the key when a label is set and leaves it out otherwise, so no null is written.
    json::put(j, "label", s.label);
}

void from_json(const nlohmann::json& j, Sample& s) {
    json::required(j, "count", s.count);
    json::required(j, "ratio", s.ratio);
    json::optional(j, "label", s.label);
}

TEST(Json, AbsentOptionalIsLeftOutAndRoundTrips) {
    Sample s{3, 0.5, std::nullopt};
    nlohmann::json j = s;
    EXPECT_FALSE(j.contains("label"));
    EXPECT_EQ(json::decode<Sample>(j), s);
    s.label = "x";
    EXPECT_EQ(json::decode<Sample>(nlohmann::json(s)), s);
}

TEST(Json, StrictDecodingRejectsMissingAndMistypedKeys) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"count": 1, "ratio": 2})", true},            // an integer is a number
        {R"({"count": 1})", false},                       // missing required key
        {R"({"count": 1.5, "ratio": 2})", false},         // fraction is not an integer
        {R"({"count": true, "ratio": 2})", false},        // boolean is not a number
        {R"({"count": "1", "ratio": 2})", false},         // text is not a number
        {R"({"count": 3000000000, "ratio": 2})", false},  // out of 32-bit range
        {R"({"count": 1, "ratio": 2, "label": 7})", false},
        {R"([1, 2])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::decode<Sample>(nlohmann::json::parse(c.text)).has_value(), c.ok) << c.text;
    }
}

TEST(Json, UnsignedRejectsNegative) {
    EXPECT_THROW(json::strict<uint64_t>(nlohmann::json(-1)), json::DecodeError);
    // The largest 64-bit unsigned value, 2^64 - 1, does not fit a signed 64-bit integer, so a
    // detour through one would show.
    EXPECT_EQ(json::strict<uint64_t>(nlohmann::json(18446744073709551615ULL)),
              18446744073709551615ULL);
}

}  // namespace
}  // namespace velko
