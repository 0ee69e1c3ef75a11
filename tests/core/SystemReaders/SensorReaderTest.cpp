/*
 * Tests how SensorReader names and sorts temperature sensors and how it reads them, together with
 * the fans, from the SMC or from HID sensors. The fixture writes a machine as a JSON file,
 * velko_configure points the hardware layer at a sys directory and at that file, and a reader is
 * then built on top. The configuration has to come before the reader, since the key list is
 * already filled when the constructor returns. Readings are filtered by plausibility, and HID
 * sensors take over when no SMC temperature is left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "cvelko/velko.h"
#include "fakes/FakeKernel.hpp"
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

namespace fs = std::filesystem;

// The two paths below are built from this string during static initialisation, which runs in order
// of definition within a source file, so it must stay first.
const std::string kFixtures = VELKO_FIXTURES;
const std::string kTwoFans = kFixtures + "/smc/apple-silicon-laptop-two-fans.json";
const std::string kHIDDuplicates = kFixtures + "/linux/hid-duplicate-names/sys";

TEST(SensorNames, NamesAndCategoriesFromTheKey) {
    struct Case {
        const char* key;
        const char* name;
        const char* category;
    };
    // The first two characters choose the entry and their case counts: TW is Wi-Fi, Tw is unknown.
    // The rest of a four-character key becomes the suffix, as "Tp09" gives "09". "TpABC" is too
    // long for a readable name and falls back to "Sensor TpABC", yet its category still comes from
    // the prefix.
    const Case cases[] = {
        {"Tp09", "CPU Performance Core 09", "CPU"},
        {"Te05", "CPU Efficiency Core 05", "CPU"},
        {"Ts0A", "CPU Super Core 0A", "CPU"},
        {"TC0P", "CPU 0P", "CPU"},
        {"Tc1a", "CPU 1a", "CPU"},
        {"TG0P", "GPU 0P", "GPU"},
        {"Tg05", "GPU 05", "GPU"},
        {"TB1T", "Battery 1T", "Battery"},
        {"Tb0P", "Battery 0P", "Battery"},
        {"TH0x", "SSD 0x", "SSD"},
        {"TN0D", "SSD 0D", "SSD"},
        {"TW0P", "Wi-Fi 0P", "Wireless"},
        {"Tw0P", "Sensor Tw0P", "Other"},
        {"Ta0P", "Airflow 0P", "Airflow"},
        {"TA0V", "Airflow 0V", "Airflow"},
        {"Tf04", "Fan Sensor 04", "Airflow"},
        {"TF0Z", "Fan Sensor 0Z", "Airflow"},
        {"Tm02", "Memory 02", "Memory"},
        {"TM0P", "Memory 0P", "Memory"},
        {"TPCD", "Power Manager CD", "Other"},
        {"TR0Z", "Board 0Z", "Other"},
        {"TVD0", "Voltage Regulator D0", "Other"},
        {"Th0N", "Heatsink 0N", "Other"},
        {"TZ1X", "Sensor TZ1X", "Other"},
        {"T0A", "Sensor T0A", "Other"},
        {"TpABC", "Sensor TpABC", "CPU"},
        {"T", "Sensor T", "Other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SensorReader::name(c.key), c.name) << c.key;
        EXPECT_EQ(SensorReader::category(c.key), c.category) << c.key;
    }
}

TEST(SensorNames, HIDCategoriesFirstMatchWins) {
    struct Case {
        const char* product;
        const char* category;
    };
    // The mixed names fix the order of the checks: "Battery CPU" is a battery and "CPU gpu mix" a
    // GPU, so CPU is tried after both. The lower-case "gpu" and "battery" show that case does not
    // matter here, unlike in SMC keys.
    const Case cases[] = {
        {"GPU MTR Temp Sensor1", "GPU"},
        {"gas gauge battery", "Battery"},
        {"Battery CPU", "Battery"},
        {"NAND CH0 temp", "SSD"},
        {"PMU tdie1", "CPU"},
        {"pACC MTR Temp Sensor2", "Other"},
        {"SOC MTR Temp", "CPU"},
        {"PMU2 TP3w", "CPU"},
        {"CPU gpu mix", "GPU"},
        {"", "Other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SensorReader::hidCategory(c.product), c.category) << c.product;
}

TEST(SensorNames, PlausibleTemperaturesLieStrictlyBetween5And130) {
    for (double v : {5.1, 50.0, 129.9}) EXPECT_TRUE(SensorReader::plausible(v)) << v;
    // Both limits are themselves excluded. NaN compares false with everything, so the test has to
    // ask whether a value lies inside the range; asking whether it lies outside would let NaN
    // through.
    for (double v : {4.9, 5.0, 130.0, -127.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(SensorReader::plausible(v)) << v;
}

// SMC machines written by the test, served by the hardware layer's emulator.
struct SensorSMC : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/velko-sensors-XXXXXX";
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its directory.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The configuration belongs to no object and would outlive the test, so it is cleared
        // before the files it names are deleted.
        velko_configure(nullptr, nullptr);
        fs::remove_all(dir);
    }

    struct Key {
        // The bytes are hex text in memory order, two digits for one byte.
        std::string key, type, bytes;
    };
    // Copies the float's bytes as they lie in memory. On a little-endian host 50.0f, which is
    // 0x42480000, becomes "00004842". The type name is four characters long, so its trailing space
    // counts.
    static Key flt(const std::string& key, float v) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
        return {key, "flt ", hex};
    }
    // The mask keeps the text at two digits, which is all the buffer has room for besides the
    // terminator.
    static Key ui8(const std::string& key, unsigned v) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", v & 0xFF);
        return {key, "ui8 ", hex};
    }
    // Writes (or rewrites) the machine file and returns its path.
    std::string machine(const std::vector<Key>& keys) {
        nlohmann::json doc;
        doc["keys"] = nlohmann::json::array();
        for (const auto& k : keys)
            doc["keys"].push_back({{"key", k.key}, {"type", k.type}, {"bytes", k.bytes}});
        // The path is the same for repeated calls in one test, so a second call changes the
        // machine under a reader that already exists, without another velko_configure.
        const std::string path = (dir / "smc.json").string();
        const std::string tmp = path + ".tmp";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(tmp) << doc.dump(2);
        // Renaming within one directory replaces the old file in a single step, so a reader finds
        // either the old machine or the new one, never half a file.
        fs::rename(tmp, path);
        return path;
    }
    // A sys directory without sensors leaves HID with nothing to offer, so what a reader returns
    // comes from the SMC file alone.
    std::string emptySys() {
        fs::create_directories(dir / "sys");
        return (dir / "sys").string();
    }
};

TEST_F(SensorSMC, ReadsTheFixtureMachine) {
    velko_configure(emptySys().c_str(), kTwoFans.c_str());
    SensorReader reader;
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.fanCount(), 2);
    // Every plausible T key in SMC order; the disconnected Th0N (-127 °C) is never kept.
    const std::vector<std::string> keys = {"TB1T", "TB2T", "TH0x", "TR0Z", "TVD0", "TW0P",
                                           "Ta0P", "Te05", "Te0L", "Te0P", "Te0S", "Tg05",
                                           "Tg0D", "Tg0L", "Tg0T", "Tm02", "Tm08", "Tp01",
                                           "Tp05", "Tp09", "Tp0D", "Tp0H", "Tp0L"};
    EXPECT_EQ(reader.allKeys(), keys);
    EXPECT_EQ(reader.tempKeys()[0], (SensorReader::TempKey{"TB1T", "Battery 1T", "Battery"}));

    auto s = reader.read();
    ASSERT_EQ(s.sensors.size(), keys.size());
    // Readings keep the order of allKeys(), and Tp09 is at index 19 of the list above.
    EXPECT_EQ(s.sensors[19].name, "CPU Performance Core 09");
    EXPECT_DOUBLE_EQ(s.sensors[19].value, 55.0);
    // The CPU figure is the highest CPU reading, not a mean: it equals the overall maximum
    // although Tp09 is only at 55.0. Values such as 56.3 have no exact float form, hence the
    // tolerance; 55.0 and 41.0 do.
    EXPECT_NEAR(s.cpuTemp, 56.3, 1e-4);
    EXPECT_DOUBLE_EQ(s.gpuTemp, 41.0);
    EXPECT_NEAR(s.batteryTemp, 31.4, 1e-4);
    EXPECT_NEAR(s.hottest, 56.3, 1e-4);
    EXPECT_EQ(s.hottestName, "CPU Performance Core 0L");
    ASSERT_EQ(s.fans.size(), 2u);
    // Neither fan is manual, so the speed is the measured one: the 1312.25 of the second fan is
    // what F1Ac reads.
    EXPECT_EQ(s.fans[0], (FanReading{0, "Left Fan", 1203.5, 1200, 5779, 1200, false}));
    EXPECT_EQ(s.fans[1], (FanReading{1, "Right Fan", 1312.25, 1200, 6241, 1300, false}));
}

TEST_F(SensorSMC, FanNamesAndManualMode) {
    struct Case {
        int fans;
        std::vector<std::string> names;
    };
    // Only a pair is called left and right. Other counts are numbered from 1, although the index
    // field starts at 0.
    const Case cases[] = {
        {1, {"Fan 1"}}, {2, {"Left Fan", "Right Fan"}}, {3, {"Fan 1", "Fan 2", "Fan 3"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fans);
        // TC0P is needed because without a plausible temperature the reader falls back to HID and
        // returns no fans. The keys for F1 are present even when FNum is 1, so the one-fan case
        // also shows that FNum limits the list.
        std::vector<Key> keys = {flt("TC0P", 50), ui8("FNum", static_cast<unsigned>(c.fans)),
                                 flt("F0Ac", 2000), flt("F0Tg", 2500), ui8("F0Md", 1)};
        // Fan 1 reads mode 2; fan 2 has no mode key and no speeds.
        keys.push_back(ui8("F1Md", 2));
        keys.push_back(flt("F1Ac", 1800));
        velko_configure(emptySys().c_str(), machine(keys).c_str());
        SensorReader reader;
        auto s = reader.read();
        std::vector<std::string> names;
        for (const auto& f : s.fans) names.push_back(f.name);
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(s.fans[0].manual);
        EXPECT_DOUBLE_EQ(s.fans[0].rpm, 2500);  // a manual fan runs at its target
        EXPECT_DOUBLE_EQ(s.fans[0].minRPM, 0);  // unreadable keys read 0
        if (c.fans > 1) {
            // Mode 2 is not manual, so a test for a nonzero mode would be wrong; of the values
            // used here only 1 counts.
            EXPECT_FALSE(s.fans[1].manual);
        }
        // A fan without keys of its own is still listed, because FNum counts it. It is automatic,
        // at speed 0, and keeps its index.
        if (c.fans > 2) {
            EXPECT_FALSE(s.fans[2].manual);
            EXPECT_DOUBLE_EQ(s.fans[2].rpm, 0);
            EXPECT_EQ(s.fans[2].index, 2);
        }
    }
}

TEST_F(SensorSMC, DiscoveryKeepsOnlyPlausibleTemperatureKeys) {
    // TA00 and TA03 miss the limits, TA05 has a type that does not decode, and XC0P does not begin
    // with T. TA04 stays: its byte 1E is 30, so integer types count as temperatures too.
    velko_configure(emptySys().c_str(), machine({flt("TA00", 4.9f),
                                                 flt("TA01", 5.1f),
                                                 flt("TA02", 129.9f),
                                                 flt("TA03", 130.0f),
                                                 {"TA04", "ui8 ", "1E"},
                                                 {"TA05", "zzzz", "00"},
                                                 flt("XC0P", 50),
                                                 flt("TC0P", 50),
                                                 flt("TC1P", 50)})
                                            .c_str());
    SensorReader reader;
    EXPECT_EQ(reader.allKeys(), (std::vector<std::string>{"TA01", "TA02", "TA04", "TC0P", "TC1P"}));
    EXPECT_EQ(reader.fanCount(), 0);
    auto s = reader.read();
    EXPECT_TRUE(s.fans.empty());
    EXPECT_NEAR(s.hottest, 129.9, 1e-4);
    EXPECT_EQ(s.hottestName, "Airflow 02");
    EXPECT_DOUBLE_EQ(s.cpuTemp, 50);
    // A category without sensors reads 0, which cannot be mistaken for a measurement because
    // plausible values lie above 5.
    EXPECT_DOUBLE_EQ(s.gpuTemp, 0);
    EXPECT_DOUBLE_EQ(s.batteryTemp, 0);
}

TEST_F(SensorSMC, EqualHottestReadingsKeepTheFirst) {
    // Tg0A and TB0T tie at 50. A later reading must be strictly hotter to take over, so the GPU
    // name stays.
    velko_configure(
        emptySys().c_str(),
        machine({flt("TC0P", 40), flt("Tg0A", 50), flt("TB0T", 50), flt("Tm00", 20)}).c_str());
    auto s = SensorReader().read();
    EXPECT_DOUBLE_EQ(s.hottest, 50);
    EXPECT_EQ(s.hottestName, "GPU 0A");
}

TEST_F(SensorSMC, KeysThatBecameImplausibleAreDroppedAndNoneLeftFallsBackToHID) {
    const std::string sys = kHIDDuplicates;
    // Unlike the other SMC tests, this one needs a sys directory that has HID sensors, for the
    // last step.
    velko_configure(sys.c_str(),
                    machine({flt("TC0P", 50), flt("TC1P", 60), ui8("FNum", 1)}).c_str());
    SensorReader reader;
    ASSERT_EQ(reader.allKeys().size(), 2u);

    // The reader found both keys at construction, and now TC1P rises to 131. Plausibility is
    // checked again on reading, so that one sensor drops out while TC0P and the fan stay.
    machine({flt("TC0P", 50), flt("TC1P", 131), ui8("FNum", 1)});
    auto one = reader.read();
    ASSERT_EQ(one.sensors.size(), 1u);
    EXPECT_EQ(one.sensors[0].key, "TC0P");
    EXPECT_EQ(one.fans.size(), 1u);

    // With 2 and 131 neither key is plausible. HID then replaces the whole result, so the fan
    // disappears although FNum still says 1.
    machine({flt("TC0P", 2), flt("TC1P", 131), ui8("FNum", 1)});
    auto hid = reader.read();
    ASSERT_EQ(hid.sensors.size(), 2u);
    EXPECT_EQ(hid.sensors[0].key, "HID0");
    EXPECT_TRUE(hid.fans.empty());
}

TEST_F(SensorSMC, HIDSensorsAreDeduplicatedByNameKeepingTheirPositions) {
    // No machine file means no SMC: opened() is false and the key list stays empty, but read()
    // still works through HID.
    velko_configure(kHIDDuplicates.c_str(), nullptr);
    SensorReader reader;
    EXPECT_FALSE(reader.opened());
    EXPECT_TRUE(reader.allKeys().empty());
    auto s = reader.read();
    ASSERT_EQ(s.sensors.size(), 2u);
    EXPECT_EQ(s.sensors[0], (SensorReading{"HID0", "PMU tdie1", "CPU", 45.0}));
    // The number is the position before duplicates are removed. The repeated name at position 1 is
    // dropped and leaves a gap, so the next sensor is HID2 and not HID1.
    EXPECT_EQ(s.sensors[1], (SensorReading{"HID2", "gas gauge battery", "Battery", 31.5}));
    EXPECT_DOUBLE_EQ(s.cpuTemp, 45.0);
    EXPECT_DOUBLE_EQ(s.batteryTemp, 31.5);
    EXPECT_DOUBLE_EQ(s.hottest, 45.0);
    EXPECT_EQ(s.hottestName, "PMU tdie1");
    EXPECT_TRUE(s.fans.empty());
    EXPECT_EQ(reader.readHIDOnly().sensors, s.sensors);
}

TEST_F(SensorSMC, NothingAnywhereGivesEmptyStatistics) {
    velko_configure(emptySys().c_str(), nullptr);
    auto s = SensorReader().read();
    EXPECT_TRUE(s.sensors.empty());
    EXPECT_TRUE(s.fans.empty());
    EXPECT_DOUBLE_EQ(s.hottest, 0);
    EXPECT_EQ(s.hottestName, "");
}

TEST_F(SensorSMC, ReadKeyDecodesAnyKey) {
    velko_configure(emptySys().c_str(), kTwoFans.c_str());
    // readKey is static, so it needs the configuration but no reader, and it is not limited to
    // temperatures.
    EXPECT_EQ(SensorReader::readKey("FNum"), 2.0);
    EXPECT_EQ(SensorReader::readKey("F1Ac"), 1312.25);
    EXPECT_EQ(SensorReader::readKey("CHIE"), std::nullopt);  // a type that does not decode
    EXPECT_EQ(SensorReader::readKey("NONE"), std::nullopt);
}

TEST_F(SensorSMC, ReportListsChipModelKeysReadingsAndFans) {
    auto kernel = std::make_shared<fakes::FakeKernel>();
    kernel->strings["machdep.cpu.brand_string"] = "Apple M3 Pro";
    // The guard has a name so that it lives to the end of the test; an unnamed one would be gone
    // after this statement.
    platform::ScopedSystem guard{[&](platform::System& s) { s.kernel = kernel; }};
    // 55.04 and 30.96 check the rounding to one decimal, giving 55.0 and 31.0. TZ1X at 2 degrees
    // is implausible, so it counts among the 4 SMC keys but gets no line. The fake kernel is given
    // no model text, hence the question mark in the report.
    velko_configure(emptySys().c_str(), machine({flt("Tp09", 55.04f), flt("TB1T", 30.96f),
                                                 ui8("FNum", 2), flt("TZ1X", 2)})
                                            .c_str());
    SensorReader reader;
    EXPECT_EQ(reader.report(),
              "Velko sensor report\n"
              "Chip: Apple M3 Pro\n"
              "Model: ?\n"
              "SMC keys: 4\n"
              "\n"
              "Tp09\tCPU\tCPU Performance Core 09\t55.0 °C\n"
              "TB1T\tBattery\tBattery 1T\t31.0 °C\n"
              "\n"
              "Fans: 2");
}

}  // namespace
}  // namespace velko
