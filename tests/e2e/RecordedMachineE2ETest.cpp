// The real binaries on a recorded machine: sysfs trees and an SMC emulator file given
// through the environment, as a user would point them at another machine's data.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/Process.hpp"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordedMachine : public ::testing::Test {
protected:
    fs::path scratch = fs::temp_directory_path() / ("velko-recorded-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(scratch); }
    void TearDown() override {
        ::unsetenv("VELKO_SYS_ROOT");
        ::unsetenv("VELKO_SMC_EMULATOR");
        fs::remove_all(scratch);
    }
    json velkoJson(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--json"};
        all.insert(all.end(), args.begin(), args.end());
        auto r = run(VELKO_BIN "/velko", all, scratch.string(), std::chrono::seconds(30));
        EXPECT_EQ(r.status, std::optional<int>(0)) << r.err;
        return json::parse(r.out, nullptr, false);
    }
};

TEST_F(RecordedMachine, SensorsComeFromTheEmulatorFile) {
    // A copy: the emulator keeps writes in its file.
    fs::copy_file(VELKO_FIXTURES "/smc/apple-silicon-laptop-two-fans.json", scratch / "smc.json");
    ::setenv("VELKO_SMC_EMULATOR", (scratch / "smc.json").c_str(), 1);
    json s = velkoJson({"sensors"});
    ASSERT_TRUE(s.is_object()) << s.dump();
    EXPECT_EQ(s["fans"].size(), 2u) << s.dump();
    EXPECT_FALSE(s["sensors"].empty());
    EXPECT_GT(s["cpuTemp"].get<double>(), 0);
}

TEST_F(RecordedMachine, TemperaturesAndBatteryComeFromTheSysfsTree) {
    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/hwmon-intel-laptop/sys", 1);
    json s = velkoJson({"sensors"});
    ASSERT_TRUE(s.is_object()) << s.dump();
    EXPECT_FALSE(s["sensors"].empty()) << s.dump();
    EXPECT_TRUE(s["fans"].empty());

    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/laptop-discharging/sys", 1);
    json status = velkoJson({"status"});
    ASSERT_TRUE(status.contains("battery")) << status.dump();
    EXPECT_EQ(status["battery"]["percent"].get<double>(), 73);
    EXPECT_FALSE(status["battery"]["charging"].get<bool>());
    EXPECT_EQ(status["battery"]["cycles"].get<int>(), 312);
}

TEST_F(RecordedMachine, StatusShowsOnlyTheTemperaturesThatExist) {
    // A desktop whose only sensor is the SSD's: no CPU or GPU figure is made up.
    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/desktop-no-cpu-sensor/sys", 1);
    auto r = run(VELKO_BIN "/velko", {"status"}, scratch.string(), std::chrono::seconds(30));
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    auto heat = r.out.substr(r.out.find("Heat"));
    heat = heat.substr(0, heat.find('\n'));
    EXPECT_EQ(heat.find("CPU"), std::string::npos) << heat;
    EXPECT_EQ(heat.find("GPU"), std::string::npos) << heat;
    EXPECT_NE(heat.find("hottest 39"), std::string::npos) << heat;
}

TEST_F(RecordedMachine, TwoGPUTreeShowsTheBusiestCardAndEveryCard) {
    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/two-gpus/sys", 1);
    json status = velkoJson({"status"});
    const auto& g = status["gpu"];
    EXPECT_EQ(g["name"], "AMD Radeon RX 6600") << g.dump();
    EXPECT_EQ(g["percent"].get<double>(), 63);
    EXPECT_EQ(g["memory"].get<uint64_t>(), 2252341248u);
    ASSERT_EQ(g["devices"].size(), 2u) << g.dump();
    EXPECT_EQ(g["devices"][1]["name"], "Intel GPU");
    EXPECT_EQ(g["devices"][1]["percent"].get<double>(), 0);

    // No DRM card at all: the status line says so.
    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/desktop-no-cpu-sensor/sys", 1);
    auto r = run(VELKO_BIN "/velko", {"status"}, scratch.string(), std::chrono::seconds(30));
    ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
    auto line = r.out.substr(r.out.find("\nGPU") + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_EQ(line.substr(line.find_first_not_of(' ', 3)), "none") << line;
}

TEST_F(RecordedMachine, TwoBatteryThinkPadShowsThePackAndEachBattery) {
    ::setenv("VELKO_SYS_ROOT", VELKO_FIXTURES "/linux/thinkpad-two-batteries/sys", 1);
    json status = velkoJson({"status"});
    ASSERT_TRUE(status.contains("battery")) << status.dump();
    const auto& b = status["battery"];
    EXPECT_NEAR(b["percent"].get<double>(), 55.9, 0.05) << b.dump();
    EXPECT_FALSE(b["charging"].get<bool>());
    EXPECT_EQ(b["minutes_remaining"].get<int>(), 300);
    EXPECT_EQ(b["cycles"].get<int>(), 412);
    ASSERT_EQ(b["batteries"].size(), 2u) << b.dump();
    EXPECT_EQ(b["batteries"][0]["name"], "BAT0");
    EXPECT_EQ(b["batteries"][0]["percent"].get<double>(), 94);
    EXPECT_EQ(b["batteries"][1]["name"], "BAT1");
    EXPECT_EQ(b["batteries"][1]["percent"].get<double>(), 43);
    EXPECT_EQ(b["batteries"][1]["minutes_remaining"].get<int>(), 180);
}

}  // namespace
}  // namespace velko::e2e
