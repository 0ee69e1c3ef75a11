// Temperature sensors of the hardware layer, read from fixture sysfs trees.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../src/cvelko/temperature_sensors.hpp"
#include "cvelko/velko.h"

namespace {

namespace fs = std::filesystem;

using Readings = std::vector<std::pair<std::string, double>>;

// Points the library at recorded sysfs trees, or at one built in a temporary folder, and compares
// the named temperatures it returns with expected lists. velko_configure selects the tree, then
// temperatures() turns what velko_hid_temperatures writes into its two buffers into name and value
// pairs. The selected root stays in force between calls, so a test configures before it reads and
// the fixture clears the choice afterwards. The naming of chips by kind is checked directly
// through cvelko::chipKind, without a tree.
std::string fixtureRoot(const char* scenario) {
    return std::string(VELKO_FIXTURES) + "/linux/" + scenario + "/sys";
}

// Everything velko_hid_temperatures returns with the slot sizes the sensor reader uses.
Readings temperatures(int32_t nameSize = 64, int32_t max = 128) {
    // Names share one flat buffer, with slot i starting at i * nameSize. The 'x' filler makes a
    // missing terminator visible, where a zeroed buffer would hide it.
    std::vector<char> names(static_cast<std::size_t>(nameSize) * static_cast<std::size_t>(max),
                            'x');
    // -1 lies outside the accepted range, so a slot that was counted but not filled shows up in
    // the comparison.
    std::vector<double> values(static_cast<std::size_t>(max), -1);
    const int32_t n = velko_hid_temperatures(names.data(), nameSize, values.data(), max);
    Readings out;
    for (int32_t i = 0; i < n; ++i)
        out.emplace_back(names.data() + static_cast<std::ptrdiff_t>(i) * nameSize, values[i]);
    return out;
}

class CvelkoTemperatures : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so the next test does not inherit this one's
    // root.
    void TearDown() override { velko_configure(nullptr, nullptr); }
};

TEST_F(CvelkoTemperatures, ChipsAreNamedByTheirKind) {
    struct Case {
        const char* scenario;
        Readings expected;
    };
    // Order is part of the expectation, because the vectors are compared element by element. The
    // doubles are compared exactly too.
    const Case cases[] = {
        {"hwmon-amd-desktop",
         {{"acpitz temp1", 27.8},
          {"CPU Tctl", 48.25},
          {"CPU Tccd1", 41.0},
          {"GPU edge", 39.0},
          {"GPU junction", 40.0},
          {"GPU mem", 44.0},
          {"NAND Composite", 35.85},
          {"NAND Sensor 1", 38.85},
          {"NAND 2 Composite", 31.85},  // a second drive stays apart from the first
          {"nct6798 SYSTIN", 30.0},     // hwmon10 comes after hwmon4
          {"nct6798 CPUTIN", 33.5}}},   // the ACPI zone is listed once, as hwmon0
        {"hwmon-intel-laptop",
         {{"Battery temp1", 29.8},
          {"CPU Package id 0", 52.0},
          {"CPU Core 0", 50.0},
          {"CPU Core 4", 51.0},
          {"iwlwifi_1 temp1", 41.0},
          {"CPU x86_pkg_temp", 52.0},
          {"INT3400 Thermal", 20.0}}},
    };
    for (const auto& c : cases) {
        velko_configure(fixtureRoot(c.scenario).c_str(), nullptr);
        EXPECT_EQ(temperatures(), c.expected) << c.scenario;
    }
}

TEST(CvelkoChipKind, KnownChipsGetTheWordTheirCategoryIsFoundBy) {
    // An empty kind belongs to chips that keep their own name in the list, as in "acpitz temp1" or
    // "nct6798 SYSTIN" above.
    const std::pair<const char*, const char*> cases[] = {
        {"k10temp", "CPU"},     {"coretemp", "CPU"},    {"zenpower", "CPU"},
        {"cpu_thermal", "CPU"}, {"cpu-thermal", "CPU"}, {"x86_pkg_temp", "CPU"},
        {"amdgpu", "GPU"},      {"nouveau", "GPU"},     {"i915", "GPU"},
        {"radeon", "GPU"},      {"gpu-thermal", "GPU"}, {"nvme", "NAND"},
        {"drivetemp", "NAND"},  {"BAT0", "Battery"},    {"sbs-battery", "Battery"},
        {"acpitz", ""},         {"nct6798", ""},        {"iwlwifi_1", ""},
        {"pch_cannonlake", ""},
    };
    for (const auto& [chip, kind] : cases) EXPECT_EQ(cvelko::chipKind(chip), kind) << chip;
}

TEST_F(CvelkoTemperatures, OnlyReadingsStrictlyBetween0And150AreKept) {
    velko_configure(fixtureRoot("hwmon-edge-readings").c_str(), nullptr);
    const Readings got = temperatures();
    // 150.0, 0, a negative and an unreadable value are dropped; 149.9 and 0.1 stay.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, double>{"CPU Tctl", 149.9}));
    EXPECT_EQ(got[1], (std::pair<std::string, double>{"CPU Tccd5", 0.1}));
    EXPECT_EQ(got[2].second, 45.0);
}

TEST_F(CvelkoTemperatures, NamesAreCutToTheirSlotWithoutSplittingACharacter) {
    velko_configure(fixtureRoot("hwmon-edge-readings").c_str(), nullptr);
    // The full name is 63 bytes, since "é" takes two, so with its terminator it fills the 64-byte
    // slot exactly.
    EXPECT_EQ(temperatures(64).at(2).first,
              "thermal_sensor_with_a_rather_long_name Température de la carte");
    // 44 bytes would end inside the two bytes of "é".
    EXPECT_EQ(temperatures(45).at(2).first, "thermal_sensor_with_a_rather_long_name Temp");
    // A one-byte slot has room for the terminator alone: the reading still counts, but its name is
    // empty.
    EXPECT_EQ(temperatures(1).at(0).first, "");
}

TEST_F(CvelkoTemperatures, AtMostMaxReadingsAreReturned) {
    std::string pattern = (fs::temp_directory_path() / "cvelko-hwmon-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a writable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    // Three chips of 50 sensors; the first chip's first ten read 0 and do not count.
    for (int chip = 0; chip < 3; ++chip) {
        const fs::path dir = root / "class/hwmon" / ("hwmon" + std::to_string(chip));
        fs::create_directories(dir);
        std::ofstream(dir / "name") << "chip" << chip << "\n";
        for (int t = 1; t <= 50; ++t) {
            const bool dead = chip == 0 && t <= 10;
            // hwmon files hold thousandths of a degree, so temp11 of the first chip reads 30.011.
            std::ofstream(dir / ("temp" + std::to_string(t) + "_input"))
                << (dead ? 0 : 30000 + t) << "\n";
        }
    }
    velko_configure(root.c_str(), nullptr);
    // The tree offers 40 + 50 + 50 = 140 live readings, 12 more than the default limit. If the
    // dead ones used up places, the list would end at chip2 temp28.
    const Readings got = temperatures();
    ASSERT_EQ(got.size(), 128u);
    EXPECT_EQ(got.front().first, "chip0 temp11");
    // 40 from chip0, 50 from chip1, then 38 from chip2.
    EXPECT_EQ(got.back().first, "chip2 temp38");
    EXPECT_EQ(temperatures(64, 3).size(), 3u);
    fs::remove_all(root);
}

TEST_F(CvelkoTemperatures, BadArgumentsAndMissingTreesGiveNothing) {
    // A tree with sensors is selected first, so the zeros below come from the arguments and not
    // from a lack of readings.
    velko_configure(fixtureRoot("hwmon-intel-laptop").c_str(), nullptr);
    char names[64 * 4];
    double values[4];
    EXPECT_EQ(velko_hid_temperatures(nullptr, 64, values, 4), 0);
    EXPECT_EQ(velko_hid_temperatures(names, 64, nullptr, 4), 0);
    EXPECT_EQ(velko_hid_temperatures(names, 0, values, 4), 0);
    EXPECT_EQ(velko_hid_temperatures(names, 64, values, 0), 0);
    EXPECT_EQ(velko_hid_temperatures(names, 64, values, -1), 0);
    velko_configure("/nonexistent/sys", nullptr);
    EXPECT_TRUE(temperatures().empty());
}

}  // namespace
