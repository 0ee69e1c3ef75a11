// The real velko-helper driven by the velko command and over its socket, on two
// machines: a copy of the SMC emulator's two-fan laptop with a battery fixture at
// 85 % on its adapter, and a writable copy of a two-fan laptop's sysfs tree at 85 %
// on its adapter, whose fan chip and battery the helper drives directly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cvelko/velko.h"
#include "e2e/Process.hpp"
#include "velko/IPC.hpp"

namespace velko {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string helperBin = std::string(VELKO_BIN) + "/velko-helper";
const std::string velkoBin = std::string(VELKO_BIN) + "/velko";
const std::string machine = std::string(VELKO_FIXTURES) + "/smc/apple-silicon-laptop-two-fans.json";
const std::string batteryRoot =
    std::string(VELKO_FIXTURES) + "/linux/laptop-plugged-in-85-percent/sys";

const std::string sysfsMachine = std::string(VELKO_FIXTURES) + "/linux/framework-16-two-fans/sys";

enum class Transport { emulator, sysfs };

class HelperDutiesE2E : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velko-duties-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        socket = dir + "/helper.sock";
        smcFile = dir + "/smc.json";
        chargeFile = dir + "/charge.json";
        if (sysfs()) {
            sysRoot = dir + "/sys";
            fs::copy(sysfsMachine, sysRoot, fs::copy_options::recursive);
            ::unsetenv("VELKO_SMC_EMULATOR");
            ::setenv("VELKO_SYS_ROOT", sysRoot.c_str(), 1);
            // The test reads the keys as the helper sees them: same tree, same state folder.
            velko_configure(sysRoot.c_str(), nullptr);
            velko_configure_state(dir.c_str(), nullptr);
            // A plain copy shows only the last behaviour written where the kernel lists
            // them all: read the keys once while the file still lists them.
            ASSERT_EQ(smc("CHIE"), "00");
            return;
        }
        fs::copy_file(machine, smcFile);
        // Both programs see the same machine: the helper writes, the test reads.
        ::setenv("VELKO_SMC_EMULATOR", smcFile.c_str(), 1);
        ::setenv("VELKO_SYS_ROOT", batteryRoot.c_str(), 1);
    }
    void TearDown() override {
        helper.reset();
        for (const auto& path : immutable) setImmutable(path, false);
        ::unsetenv("VELKO_SMC_EMULATOR");
        ::unsetenv("VELKO_SYS_ROOT");
        velko_configure_state(nullptr, nullptr);
        velko_configure(nullptr, nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    bool sysfs() const { return GetParam() == Transport::sysfs; }
    // What a key shows that this machine does not have.
    std::string whenPresent(const char* bytes) const { return sysfs() ? "<missing>" : bytes; }

    void startHelper() {
        std::ofstream(dir + "/allowed") << fs::canonical(velkoBin).string() << "\n"
                                        << fs::canonical("/proc/self/exe").string() << "\n";
        helper = std::make_unique<e2e::Process>(
            helperBin,
            std::vector<std::string>{"--socket", socket, "--allowed", dir + "/allowed",
                                     "--charge-file", chargeFile},
            dir + "/helper.out", dir + "/helper.err");
        ASSERT_TRUE(helper->started());
        ASSERT_TRUE(e2e::eventually([&] { return fs::exists(socket); })) << log();
    }
    e2e::Outcome velko(std::vector<std::string> args) {
        args.insert(args.end(), {"--socket", socket});
        return e2e::run(velkoBin, args, dir);
    }
    std::string log() const { return e2e::slurp(dir + "/helper.err"); }

    // The bytes of `key` as upper-case hex: in the emulator's file, or as the
    // hardware layer reads them from the sysfs tree.
    std::string smc(const std::string& key) const {
        if (sysfs()) {
            SMCValue value{};
            if (velko_smc_read(key.c_str(), &value) != 0) return "<missing>";
            std::string hex;
            for (uint32_t i = 0; i < value.size; ++i) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02X", value.bytes[i]);
                hex += byte;
            }
            return hex;
        }
        const auto doc = json::parse(e2e::slurp(smcFile), nullptr, false);
        if (doc.is_discarded()) return "<unreadable>";
        for (const auto& entry : doc["keys"])
            if (entry["key"] == key) return entry["bytes"].get<std::string>();
        return "<missing>";
    }
    // A sysfs attribute of the copied tree.
    std::string attribute(const std::string& path) const {
        std::string text = e2e::slurp(sysRoot + "/" + path);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The key refuses its next `writes` writes; false when this machine cannot. A
    // sysfs driver can only be made to refuse every write of fan 0's mode (its file
    // marked immutable, which needs a file system and privileges that allow it).
    bool markRefusing(const std::string& key, int writes) {
        if (sysfs())
            return key == "F0Md" && writes >= 1000 && setImmutable(sysRoot + "/" + fanEnable, true);
        auto doc = json::parse(e2e::slurp(smcFile));
        for (auto& entry : doc["keys"])
            if (entry["key"] == key) entry["refuse"] = writes;
        std::ofstream(smcFile, std::ios::trunc) << doc.dump();
        return true;
    }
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

    static constexpr const char* fanEnable = "class/hwmon/hwmon6/pwm1_enable";
    static constexpr const char* battery = "class/power_supply/BAT1/";

    std::string dir, socket, smcFile, chargeFile, sysRoot;
    std::vector<std::string> immutable;
    std::unique_ptr<e2e::Process> helper;
};

INSTANTIATE_TEST_SUITE_P(Transports, HelperDutiesE2E,
                         testing::Values(Transport::emulator, Transport::sysfs),
                         [](const testing::TestParamInfo<Transport>& info) {
                             return info.param == Transport::sysfs ? "Sysfs" : "Emulator";
                         });

TEST_P(HelperDutiesE2E, FanCommandPutsTheFanInManualModeAtItsTarget) {
    startHelper();
    const auto set = velko({"helper", "fan", "0", "3000"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(smc("F0Md"), "01");
    EXPECT_EQ(smc("F0Tg"), "00803B45");  // 3000.0 as a little-endian float
    EXPECT_EQ(smc("Ftst"), "01");
    if (sysfs()) {
        EXPECT_EQ(attribute(fanEnable), "1");
        EXPECT_EQ(attribute("class/hwmon/hwmon6/pwm1"), "128");  // 3000 of 6000 rpm
    }

    const auto clamped = velko({"helper", "fan", "1", "99999"});
    ASSERT_EQ(clamped.status, 0) << clamped.err;
    EXPECT_EQ(smc("F1Tg"), smc("F1Mx"));

    const auto missing = velko({"helper", "fan", "2", "3000"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "No such fan\n");
    EXPECT_EQ(velko({"helper", "fan", "0", "fast"}).status, 2);

    const auto back = velko({"helper", "fan", "0", "auto"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(smc("F0Md"), "00");
    EXPECT_EQ(smc("Ftst"), "01");  // fan 1 is still manual
    ASSERT_EQ(velko({"helper", "fan-auto"}).status, 0);
    EXPECT_EQ(smc("F1Md"), "00");
    EXPECT_EQ(smc("Ftst"), "00");
    if (sysfs()) {
        EXPECT_EQ(attribute("class/hwmon/hwmon6/pwm2_enable"), "2");
    }
}

TEST_P(HelperDutiesE2E, SilentAppGetsItsFansHandedBackAfterFifteenSeconds) {
    startHelper();
    ASSERT_EQ(velko({"helper", "fan", "0", "3000"}).status, 0);
    const auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::eventually([&] { return smc("F0Md") == "00"; }, 20s)) << log();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - set).count();
    EXPECT_GE(waited, 15.0);
    EXPECT_LE(waited, 18.0);
    EXPECT_NE(
        log().find("[velko-helper] app stopped checking in; fans back to automatic control\n"),
        std::string::npos)
        << log();
}

TEST_P(HelperDutiesE2E, ChargeSetStoresClampedSettings) {
    startHelper();
    const auto set = velko({"helper", "charge-set", "--limit", "30", "--sailing", "40"});
    ASSERT_EQ(set.status, 0) << set.err;
    const auto stored = json::parse(e2e::slurp(chargeFile));
    EXPECT_EQ(stored["limit"], 50);
    EXPECT_EQ(stored["sailing"], 20);
    EXPECT_EQ(stored["enabled"], false);  // untouched flags keep their values

    const auto shown = velko({"--json", "helper", "charge"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const auto doc = json::parse(shown.out);
    EXPECT_EQ(doc["config"], stored);
    EXPECT_EQ(doc["state"]["status"], "Charging normally");
    EXPECT_EQ(doc["state"]["supported"], true);

    // Settings that do not decode are refused and the file stays as it was.
    json partial = stored;
    partial.erase("topUp");
    EXPECT_EQ(IPC::request(socket, {{"cmd", "chargeSet"}, {"config", partial}}, 3),
              (json{{"ok", false}, {"error", "Bad settings"}}));
    EXPECT_EQ(json::parse(e2e::slurp(chargeFile)), stored);
}

TEST_P(HelperDutiesE2E, CorruptSettingsFileStartsFromTheDefaults) {
    std::ofstream(chargeFile) << "{\"enabled\":true,\"limit\":";
    startHelper();
    const auto shown = velko({"--json", "helper", "charge"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(json::parse(shown.out)["config"], (json{{"enabled", false},
                                                      {"limit", 80},
                                                      {"sailing", 5},
                                                      {"heatProtection", true},
                                                      {"heatCelsius", 40.0},
                                                      {"discharge", false},
                                                      {"topUp", false},
                                                      {"magsafeLight", true}}));
}

TEST_P(HelperDutiesE2E, SigtermHandsFansAndChargingBackAndExitsZero) {
    startHelper();
    // 85 % on the adapter with a limit of 80: charging is held and the light shows it.
    ASSERT_EQ(velko({"helper", "charge-set", "--enabled", "true", "--limit", "80"}).status, 0);
    EXPECT_EQ(smc("CHTE"), "01000000");
    EXPECT_EQ(smc("ACLC"), whenPresent("04"));
    if (sysfs()) {
        EXPECT_EQ(attribute(std::string(battery) + "charge_behaviour"), "inhibit-charge");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_end_threshold"), "80");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_start_threshold"), "75");
    }
    ASSERT_EQ(velko({"helper", "fan", "0", "3000"}).status, 0);
    ASSERT_EQ(velko({"helper", "fan", "1", "2500"}).status, 0);

    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_EQ(smc("F0Md"), "00");
    EXPECT_EQ(smc("F1Md"), "00");
    EXPECT_EQ(smc("Ftst"), "00");
    EXPECT_EQ(smc("CHTE"), "00000000");
    EXPECT_EQ(smc("CHIE"), "00");
    EXPECT_EQ(smc("ACLC"), whenPresent("00"));
    EXPECT_FALSE(fs::exists(socket));
    if (sysfs()) {
        EXPECT_EQ(attribute(fanEnable), "2");
        EXPECT_EQ(attribute(std::string(battery) + "charge_behaviour"), "auto");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_end_threshold"), "100");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_start_threshold"), "0");
    }
}

TEST_P(HelperDutiesE2E, RestoreAfterAKilledHelperPutsEverythingBack) {
    startHelper();
    ASSERT_EQ(velko({"helper", "charge-set", "--enabled", "true", "--limit", "80"}).status, 0);
    ASSERT_EQ(velko({"helper", "fan", "0", "3000"}).status, 0);
    helper.reset();  // SIGKILL: nothing handed back
    ASSERT_EQ(smc("F0Md"), "01");
    ASSERT_EQ(smc("CHTE"), "01000000");

    const auto restored = e2e::run(helperBin, {"--restore", "--charge-file", chargeFile}, dir);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(smc("F0Md"), "00");
    EXPECT_EQ(smc("CHTE"), "00000000");
    if (sysfs()) {
        EXPECT_EQ(attribute(fanEnable), "2");  // what the chip had before
        EXPECT_EQ(attribute(std::string(battery) + "charge_behaviour"), "auto");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_end_threshold"), "100");
        EXPECT_EQ(attribute(std::string(battery) + "charge_control_start_threshold"), "0");
    }
}

TEST_P(HelperDutiesE2E, RefusedModeSwitchHoldsTheFanLockForAFewSecondsOnly) {
    if (!markRefusing("F0Md", 1000))
        GTEST_SKIP()
            << "this file system or process cannot make a file refuse writes (FS_IOC_SETFLAGS)";
    startHelper();
    auto slow = std::async(std::launch::async, [&] {
        return IPC::request(socket, {{"cmd", "fan"}, {"index", 0}, {"rpm", 3000}}, 10);
    });
    std::this_thread::sleep_for(500ms);
    // Other work goes on; fan requests wait for the lock and are then answered.
    EXPECT_EQ(IPC::request(socket, {{"cmd", "ping"}}, 1), (json{{"ok", true}, {"version", 2}}));
    const auto beat = IPC::request(socket, {{"cmd", "heartbeat"}}, 10);
    EXPECT_EQ(beat, (json{{"ok", true}}));
    EXPECT_EQ(slow.get(), (json{{"ok", false}, {"error", "The Mac refused manual fan control"}}));
    EXPECT_EQ(smc("F0Md"), "00");
}

TEST_P(HelperDutiesE2E, FanCommandWaitsOutTheModeSwitchRetries) {
    struct Case {
        int refusedWrites;  // of the mode key, 250 ms apart
        int status;
        const char* err;
        const char* mode;
    };
    for (const Case c :
         {Case{16, 0, "", "01"}, Case{1000, 1, "The Mac refused manual fan control\n", "00"}}) {
        SCOPED_TRACE(c.refusedWrites);
        if (!sysfs()) fs::copy_file(machine, smcFile, fs::copy_options::overwrite_existing);
        // A copied sysfs tree cannot refuse a given number of writes, only all of them.
        if (!markRefusing("F0Md", c.refusedWrites)) continue;
        startHelper();
        const auto r = velko({"helper", "fan", "0", "3000"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(smc("F0Md"), c.mode);
        helper.reset();  // killed: its socket file stays, and would pass for the next one's
        fs::remove(socket);
    }
}

}  // namespace
}  // namespace velko
