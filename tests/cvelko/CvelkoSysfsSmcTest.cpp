// The machine's fan chips and battery controls as SMC keys, through the public SMC
// functions, on writable copies of sysfs trees recorded from real machines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cvelko/velko.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> logged;

class SysfsSmc : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-sysfs-smc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        state = dir + "/state";
        fs::create_directory(state);
        logged.clear();
    }
    void TearDown() override {
        for (const auto& path : immutable) setImmutable(path, false);
        velko_configure_state(nullptr, nullptr);
        velko_configure(nullptr, nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A writable copy of the scenario's tree, chosen as the machine.
    void machine(const std::string& scenario) {
        root = dir + "/sys";
        fs::remove_all(root);
        fs::copy(std::string(VELKO_FIXTURES) + "/linux/" + scenario + "/sys", root,
                 fs::copy_options::recursive);
        restart();
    }
    // What a restarted program sees: the same tree and state folder, a new connection.
    void restart() {
        velko_configure(root.c_str(), nullptr);
        velko_configure_state(state.c_str(), [](const char* line) { logged.emplace_back(line); });
    }

    std::string file(const std::string& path) const {
        std::ifstream in(root + "/" + path);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void put(const std::string& path, const std::string& text) const {
        std::ofstream(root + "/" + path) << text << "\n";
    }

    std::optional<SMCValue> read(const char* key) {
        SMCValue v{};
        if (velko_smc_read(key, &v) != 0) return std::nullopt;
        return v;
    }
    // The key's type, size and value as one line, for comparing in tables.
    std::string shown(const char* key) {
        const auto v = read(key);
        if (!v) return "no value";
        std::string type(v->type, 4);
        if (type == "ch8*")
            return type + " " +
                   std::string(reinterpret_cast<const char*>(v->bytes),
                               ::strnlen(reinterpret_cast<const char*>(v->bytes), v->size));
        std::ostringstream out;
        out << type << " " << v->size << " ";
        if (type == "flt " || type == "ui8 ") {
            out << velko_smc_decode(&*v);
        } else {
            for (uint32_t i = 0; i < v->size; ++i) out << (i ? "," : "") << int(v->bytes[i]);
        }
        return out.str();
    }
    int32_t write(const char* key, std::vector<uint8_t> bytes) {
        return velko_smc_write(key, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    int32_t writeFloat(const char* key, float value) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return write(key, bytes);
    }
    nlohmann::json record() const {
        std::ifstream in(state + "/hardware.json");
        if (!in) return nullptr;
        return nlohmann::json::parse(in, nullptr, false);
    }

    // A file every write to which fails, as a driver refusing every value does;
    // false when this file system or process cannot mark files so.
    bool setImmutable(const std::string& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        if (ok && on) immutable.push_back(path);
        return ok;
    }

    std::string dir, state, root;
    std::vector<std::string> immutable;
};

TEST_F(SysfsSmc, KeysTypesAndReadingsAsTheClientSeesThem) {
    struct Case {
        const char* scenario;
        std::vector<std::pair<const char*, const char*>> keys;  // key → what reading it shows
    };
    const Case cases[] = {
        {"thinkpad-t14-battery-fan",
         {{"FNum", "ui8  1 1"},
          {"Ftst", "ui8  1 0"},
          {"F0ID", "ch8* thinkpad fan1"},
          {"F0Ac", "flt  4 2361"},
          {"F0Mn", "flt  4 0"},
          {"F0Mx", "flt  4 6000"},  // the EC tells no maximum
          {"F0Md", "ui8  1 0"},
          {"F0Tg", "flt  4 0"},
          {"CHTE", "ui32 4 0,0,0,0"},
          {"CHIE", "ui8  1 0"},
          {"CHLM", "hex_ 2 90,40"},
          {"ACLC", "no value"},
          {"F1Ac", "no value"}}},
        {"desktop-nct6775-fans",
         {{"FNum", "ui8  1 5"},
          {"F0Ac", "no value"},  // an empty header reads 0
          {"F1ID", "ch8* nct6798 fan2"},
          {"F1Ac", "flt  4 1096"},
          {"F1Mn", "flt  4 200"},
          {"F3Md", "ui8  1 0"},  // thermal cruise is not manual
          {"F4Ac", "no value"},  // not a number
          {"CHTE", "no value"},
          {"CHLM", "no value"}}},
        {"desktop-amdgpu-fan",
         {{"FNum", "ui8  1 1"},
          {"F0ID", "ch8* amdgpu fan1"},
          {"F0Mx", "flt  4 3300"},
          {"F0Tg", "flt  4 1650"},  // the chip's own closed-loop target
          {"CHTE", "no value"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        machine(c.scenario);
        ASSERT_EQ(velko_smc_open(), 0);
        for (const auto& [key, expected] : c.keys) EXPECT_EQ(shown(key), expected) << key;
    }
}

TEST_F(SysfsSmc, KeyIndexAndCountListEveryKeyOnce) {
    machine("thinkpad-t14-battery-fan");
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < velko_smc_key_count(); ++i) {
        char key[5];
        ASSERT_EQ(velko_smc_key_at(i, key), 0);
        keys.emplace_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"FNum", "Ftst", "F0ID", "F0Ac", "F0Mn", "F0Mx",
                                              "F0Md", "F0Tg", "CHTE", "CHIE", "CHLM"}));
    char past[5];
    EXPECT_EQ(velko_smc_key_at(static_cast<uint32_t>(keys.size()), past), -1);
}

TEST_F(SysfsSmc, NotChosenWithoutFansOrChargeControls) {
    // A desktop without fan chips, and a tree with nothing at all: no SMC, as before.
    for (const char* scenario : {"desktop-no-battery", "laptop-plugged-in-85-percent"}) {
        SCOPED_TRACE(scenario);
        machine(scenario);
        EXPECT_EQ(velko_smc_open(), -1);
        EXPECT_EQ(velko_smc_key_count(), 0u);
    }
    // The emulator, when configured, wins over a tree that has fans.
    machine("desktop-amdgpu-fan");
    const std::string emulator = dir + "/smc.json";
    std::ofstream(emulator) << R"({"keys": [{"key": "FNum", "type": "ui8 ", "bytes": "02"}]})";
    velko_configure(root.c_str(), emulator.c_str());
    EXPECT_EQ(shown("FNum"), "ui8  1 2");
}

TEST_F(SysfsSmc, ManualSpeedThenBackToTheChipsOwnMode) {
    struct Case {
        const char* scenario;
        const char* fan;       // key prefix
        const char* enable;    // the chip's mode file
        const char* original;  // its mode before
        const char* driven;    // the file the target goes to
        const char* written;   // what 3000 rpm writes there
    };
    const Case cases[] = {
        // pwm-only chips: 3000 of 6000 rpm is half duty.
        {"thinkpad-t14-battery-fan", "F0", "class/hwmon/hwmon4/pwm1_enable", "2",
         "class/hwmon/hwmon4/pwm1", "128"},
        // Smart Fan IV comes back as Smart Fan IV, not as a generic automatic mode.
        {"desktop-nct6775-fans", "F1", "class/hwmon/hwmon3/pwm2_enable", "5",
         "class/hwmon/hwmon3/pwm2", "128"},
        // A closed-loop chip takes the speed itself.
        {"desktop-amdgpu-fan", "F0", "class/hwmon/hwmon1/pwm1_enable", "2",
         "class/hwmon/hwmon1/fan1_target", "3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        machine(c.scenario);
        const std::string mode = std::string(c.fan) + "Md", target = std::string(c.fan) + "Tg";
        ASSERT_EQ(write(mode.c_str(), {1}), 0);
        EXPECT_EQ(file(c.enable), "1");
        EXPECT_EQ(record()["fans"].begin()->value("enable", ""), c.original);
        ASSERT_EQ(writeFloat(target.c_str(), 3000), 0);
        EXPECT_EQ(file(c.driven), c.written);
        EXPECT_EQ(shown(mode.c_str()), "ui8  1 1");
        EXPECT_EQ(shown(target.c_str()), "flt  4 3000");
        EXPECT_EQ(shown("Ftst"), "ui8  1 1");

        ASSERT_EQ(write(mode.c_str(), {0}), 0);
        EXPECT_EQ(file(c.enable), c.original);
        EXPECT_EQ(shown(mode.c_str()), "ui8  1 0");
        EXPECT_EQ(shown("Ftst"), "ui8  1 0");
        EXPECT_TRUE(record()["fans"].empty());
    }
}

TEST_F(SysfsSmc, DutyFollowsTheTargetAndNeverFallsWhenItRises) {
    machine("desktop-nct6775-fans");  // fan2: min 200 rpm, no maximum (6000 assumed)
    ASSERT_EQ(write("F1Md", {1}), 0);
    struct Case {
        float rpm;
        const char* duty;
    };
    for (const Case c : {Case{0, "9"}, Case{200, "9"}, Case{1500, "64"}, Case{5999, "255"},
                         Case{6000, "255"}, Case{90000, "255"}}) {
        SCOPED_TRACE(c.rpm);
        ASSERT_EQ(writeFloat("F1Tg", c.rpm), 0);
        EXPECT_EQ(file("class/hwmon/hwmon3/pwm2"), c.duty);
    }
    long previous = -1;
    for (float rpm = 0; rpm <= 7000; rpm += 250) {
        ASSERT_EQ(writeFloat("F1Tg", rpm), 0);
        const long duty = std::stol(file("class/hwmon/hwmon3/pwm2"));
        EXPECT_GE(duty, previous) << rpm;
        previous = duty;
    }
    EXPECT_NE(writeFloat("F1Tg", -1), 0);
    EXPECT_NE(writeFloat("F1Tg", NAN), 0);
}

TEST_F(SysfsSmc, TheRecordedModeSurvivesARestartAndIsNotOverwritten) {
    machine("desktop-nct6775-fans");
    ASSERT_EQ(write("F1Md", {1}), 0);
    ASSERT_EQ(writeFloat("F1Tg", 2500), 0);
    restart();  // a helper that crashed and started again
    EXPECT_EQ(shown("F1Tg"), "flt  4 2500");
    ASSERT_EQ(write("F1Md", {1}), 0);  // taking it manual again keeps the first record
    ASSERT_EQ(write("F1Md", {0}), 0);
    EXPECT_EQ(file("class/hwmon/hwmon3/pwm2_enable"), "5");
}

TEST_F(SysfsSmc, AFanIsNeverTakenManualWithoutAWayBack) {
    machine("desktop-nct6775-fans");
    fs::remove_all(state);  // nowhere to record the chip's mode
    EXPECT_EQ(write("F1Md", {1}), -2);
    EXPECT_EQ(file("class/hwmon/hwmon3/pwm2_enable"), "5");

    // A fan found manual with no record of ours goes back to automatic, not to manual.
    fs::create_directory(state);
    put("class/hwmon/hwmon3/pwm3_enable", "1");
    ASSERT_EQ(write("F2Md", {1}), 0);
    ASSERT_EQ(write("F2Md", {0}), 0);
    EXPECT_EQ(file("class/hwmon/hwmon3/pwm3_enable"), "2");
    // Giving back a fan that was never ours leaves the chip's mode alone.
    ASSERT_EQ(write("F3Md", {0}), 0);
    EXPECT_EQ(file("class/hwmon/hwmon3/pwm4_enable"), "2");
}

TEST_F(SysfsSmc, ADamagedStateFileIsReadAsNoRecord) {
    // A fan left manual by a crashed helper whose record did not survive intact.
    for (const char* damaged :
         {"{", "[]", R"({"fans": [], "thresholds": 7})",
          R"({"fans": {"class/hwmon/hwmon3/fan2": {"chip": "nct6798", "enable": ["5"]}}})",
          R"({"fans": {"class/hwmon/hwmon3/fan2": {"chip": "nct6798", "enable": "5; reboot"}}})",
          R"({"thresholds": {"class/power_supply/BAT0": {"end": "90"}}})"}) {
        SCOPED_TRACE(damaged);
        machine("desktop-nct6775-fans");
        std::ofstream(state + "/hardware.json") << damaged;
        put("class/hwmon/hwmon3/pwm2_enable", "1");
        EXPECT_EQ(shown("F1Tg"), "flt  4 0");
        ASSERT_EQ(write("F1Md", {0}), 0);
        EXPECT_EQ(file("class/hwmon/hwmon3/pwm2_enable"), "2");
        ASSERT_EQ(write("F2Md", {1}), 0);  // and the file is usable again
        ASSERT_EQ(write("F2Md", {0}), 0);
        EXPECT_EQ(file("class/hwmon/hwmon3/pwm3_enable"), "5");
    }
}

TEST_F(SysfsSmc, ARefusingDriverIsTheSmcsRefusalAndAVanishedFanHasNoKeys) {
    machine("thinkpad-t14-battery-fan");
    if (!setImmutable(root + "/class/hwmon/hwmon4/pwm1_enable", true))
        GTEST_SKIP()
            << "this file system or process cannot make a file refuse writes (FS_IOC_SETFLAGS)";
    EXPECT_EQ(write("F0Md", {1}), -2);
    EXPECT_EQ(shown("F0Md"), "ui8  1 0");  // reading still works
    EXPECT_EQ(file("class/hwmon/hwmon4/pwm1"), "85");

    // The mode was recorded, the fan went manual, then the driver stopped taking the
    // mode back: the hand-back is refused and logged, and fails again next time.
    setImmutable(root + "/class/hwmon/hwmon4/pwm1_enable", false);
    ASSERT_EQ(write("F0Md", {1}), 0);
    setImmutable(root + "/class/hwmon/hwmon4/pwm1_enable", true);
    EXPECT_EQ(write("F0Md", {0}), -2);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("pwm1_enable = 2"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("set it to automatic (2)"), std::string::npos) << logged[0];
    EXPECT_EQ(record()["fans"].begin()->value("enable", ""), "2");  // still known for later
    setImmutable(root + "/class/hwmon/hwmon4/pwm1_enable", false);

    fs::remove(root + "/class/hwmon/hwmon4/fan1_input");  // unplugged
    EXPECT_EQ(write("F0Md", {0}), -1);
    EXPECT_EQ(shown("FNum"), "no value");
    EXPECT_EQ(shown("CHTE"), "ui32 4 0,0,0,0");  // the battery is still there
}

TEST_F(SysfsSmc, ChargeBehaviourFollowsTheInhibitKeys) {
    machine("thinkpad-t14-battery-fan");
    const char* behaviour = "class/power_supply/BAT0/charge_behaviour";
    ASSERT_EQ(write("CHTE", {1, 0, 0, 0}), 0);
    EXPECT_EQ(file(behaviour), "inhibit-charge");
    EXPECT_EQ(shown("CHTE"), "ui32 4 1,0,0,0");
    // Allowing the adapter again does not undo the inhibit.
    ASSERT_EQ(write("CHIE", {0}), 0);
    EXPECT_EQ(file(behaviour), "inhibit-charge");
    ASSERT_EQ(write("CHIE", {8}), 0);
    EXPECT_EQ(file(behaviour), "force-discharge");
    EXPECT_EQ(shown("CHIE"), "ui8  1 8");
    ASSERT_EQ(write("CHIE", {0}), 0);
    EXPECT_EQ(file(behaviour), "auto");
    // As the kernel shows it after a write: every choice, the selected one in brackets.
    put(behaviour, "auto [inhibit-charge] force-discharge");
    EXPECT_EQ(shown("CHTE"), "ui32 4 1,0,0,0");
    ASSERT_EQ(write("CHTE", {0, 0, 0, 0}), 0);
    EXPECT_EQ(file(behaviour), "auto");
    EXPECT_EQ(write("CHTE", {1}), -3);  // the key's size is 4
}

TEST_F(SysfsSmc, ThresholdsAreRecordedSetAndPutBack) {
    struct Case {
        const char* name;
        const char* end;
        const char* start;
    };
    for (const Case c :
         {Case{"current names", "charge_control_end_threshold", "charge_control_start_threshold"},
          Case{"older names", "charge_stop_threshold", "charge_start_threshold"}}) {
        SCOPED_TRACE(c.name);
        machine("thinkpad-t14-battery-fan");
        const std::string bat = "class/power_supply/BAT0/";
        if (std::string(c.end) == "charge_stop_threshold") {
            fs::remove(root + "/" + bat + "charge_control_end_threshold");
            fs::remove(root + "/" + bat + "charge_control_start_threshold");
            fs::remove(root + "/" + bat + "charge_behaviour");  // thresholds alone still count
        }
        ASSERT_EQ(write("CHLM", {80, 75}), 0);
        EXPECT_EQ(file(bat + c.end), "80");
        EXPECT_EQ(file(bat + c.start), "75");
        ASSERT_EQ(write("CHLM", {60, 55}), 0);
        restart();
        ASSERT_EQ(write("CHLM", {0, 0}), 0);
        EXPECT_EQ(file(bat + c.end), "90");  // the battery's own, not the first ones set
        EXPECT_EQ(file(bat + c.start), "40");
        EXPECT_TRUE(record()["thresholds"].empty());

        EXPECT_EQ(write("CHLM", {70, 70}), -2);  // start must stay below end
        EXPECT_EQ(write("CHLM", {101, 5}), -2);
        EXPECT_EQ(file(bat + c.end), "90");
    }
}

}  // namespace
