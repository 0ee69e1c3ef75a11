/*
 * Checks how Bluetooth devices and their battery levels are gathered from two command-line tools
 * and the HID registry. The profiler's JSON is parsed directly, while bluetoothctl text is first
 * rewritten into the same report shape, so both go through one parser. Registry levels are merged
 * in only after a tool has given a usable report. The parsing tests call the static steps alone;
 * the fixture tests run the whole read with fake commands and a fake registry, where a tool
 * without a canned reply counts as not installed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeCommands.hpp"
#include "fakes/FakeRegistry.hpp"
#include "platform/System.hpp"
#include "velko/Bluetooth.hpp"
#include "velko/Json.hpp"
#include "velko/Shell.hpp"

namespace velko {
namespace {

using fakes::CannedRun;
using fakes::FakeCommands;
using fakes::FakeRegistry;
using OJson = nlohmann::ordered_json;

const std::string kProfiler = "/usr/sbin/system_profiler";
const std::vector<std::string> kProfilerArgs{"SPBluetoothDataType", "-json"};
// Accessories in these tests are registered under this class; the reader has to ask for the same
// name to find them.
constexpr const char* kHidClass = "AppleDeviceManagementHIDEventService";

std::string fixture(const std::string& name) {
    // VELKO_FIXTURES has to be a string literal, since it is joined to the next literal by the
    // compiler.
    return fakes::cannedFile(VELKO_FIXTURES "/bluetooth/" + name).output;
}

// An absent level means that it was not reported, which differs from 0. The order is main, left,
// right, case.
BluetoothDevice device(std::string name, std::string address, std::string kind, bool connected,
                       std::optional<int64_t> main = std::nullopt,
                       std::optional<int64_t> left = std::nullopt,
                       std::optional<int64_t> right = std::nullopt,
                       std::optional<int64_t> caseLevel = std::nullopt) {
    return {std::move(name), std::move(address), std::move(kind), connected, main, left,
            right,           caseLevel};
}

// The devices of profiler.json, in report order.
std::vector<BluetoothDevice> fixtureDevices() {
    // The order matters beyond this list: the registry test changes entries 0 and 4 by index.
    // Connected devices fill places 0 to 3, the others 4 and 5.
    return {
        device("Magic Keyboard", "F4:BE:EC:11:22:33", "Keyboard", true, 85),
        device("AirPods Pro", "AC:90:85:44:55:66", "Headphones", true, std::nullopt, 80, 75, 40),
        device("Magic Trackpad", "D0:C0:50:77:88:99", "Trackpad", true),
        device("Speaker", "", "Device", true, 30),
        device("MX Master 3", "E8:1A:7C:AA:BB:CC", "Mouse", false),
        device("Old Headset", "00:1B:66:01:02:03", "Headset", false),
    };
}

// The percentage is a JSON value rather than an integer so that tests can also pass texts and
// fractions, which the reader must refuse.
nlohmann::json hid(const std::string& product, nlohmann::json percent) {
    return {{"Product", product}, {"BatteryPercent", std::move(percent)}};
}

TEST(BluetoothReportTest, FixtureReport) {
    // Covers: a level from "device_batteryLevel" alone, earbuds with no main level, a
    // numeric level ignored, "Main" winning over the plain level, the "Device" default
    // kind, a non-object entry skipped, and connected devices before not-connected ones.
    auto devices = BluetoothReader::parseReport(fixture("profiler.json"));
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(*devices, fixtureDevices());

    const auto& buds = (*devices)[1];
    // One level is enough to count as having a battery: here main is absent, but left 80, right 75
    // and case 40 are present.
    EXPECT_TRUE(buds.hasBattery());
    EXPECT_FALSE(buds.main.has_value());
    EXPECT_FALSE((*devices)[2].hasBattery());  // only a numeric level
}

// Failure here is an absent result, not an empty list, and the reader depends on the difference to
// decide whether registry accessories may be added. The report list must be non-empty and hold
// only objects: in the last case a single text after a valid object makes the whole report
// unusable.
TEST(BluetoothReportTest, UnusableReportsGiveNothing) {
    const char* cases[] = {
        "",
        "SPBluetoothDataType",
        "{\"SPBluetoothDataType\": [",
        "[]",
        "[{\"SPBluetoothDataType\": [{}]}]",
        "{}",
        "{\"SPBluetoothDataType\": []}",
        "{\"SPBluetoothDataType\": {}}",
        "{\"SPBluetoothDataType\": [1]}",
        "{\"SPBluetoothDataType\": [{}, \"x\"]}",
    };
    for (const char* text : cases)
        EXPECT_FALSE(BluetoothReader::parseReport(text).has_value()) << text;
}

TEST(BluetoothReportTest, MalformedSectionsAreSkipped) {
    // A section that is not an array of objects is skipped whole; the other still counts.
    auto devices = BluetoothReader::parseReport(R"({"SPBluetoothDataType": [{
        "device_connected": [{"A": {"device_address": "01"}}, 7],
        "device_not_connected": [{"B": {"device_address": 5, "device_minorType": ["Mouse"]}, "C": null}]
    }, {"device_connected": [{"Second report": {}}]}]})");
    ASSERT_TRUE(devices.has_value());
    // The number 7 spoils the connected section, so A is lost with it. B survives with defaults
    // for its two badly typed fields, an empty address and the kind Device, while C is dropped
    // because it is not an object. Only the first report object is read, so Second report does not
    // appear.
    EXPECT_EQ(*devices, (std::vector{device("B", "", "Device", false)}));

    // A usable report with no devices is an empty list, not a failure.
    auto none =
        BluetoothReader::parseReport(R"({"SPBluetoothDataType": [{"controller_properties": {}}]})");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// Percent signs are removed wherever they stand, and what remains must be a whole signed integer:
// %8%5% becomes 85. One sign is accepted, but +-5, inner spaces and decimals are not. A value
// beyond 64 bits gives no level instead of a wrapped one. JSON numbers are refused even when they
// are in range, so 85 without quotes has no level.
TEST(BluetoothReportTest, Percent) {
    struct Case {
        OJson value;
        std::optional<int64_t> level;
    };
    const Case cases[] = {
        {"85%", 85},
        {"85", 85},
        {"%8%5%", 85},
        {"-5%", -5},
        {"+7%", 7},
        {"0%", 0},
        {"", std::nullopt},
        {"%", std::nullopt},
        {"n/a", std::nullopt},
        {"85 %", std::nullopt},
        {"8.5%", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"99999999999999999999%", std::nullopt},
        {85, std::nullopt},
        {85.0, std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BluetoothReader::percent(c.value), c.level) << c.value.dump();
}

TEST(BluetoothDeviceTest, IdJsonAndHash) {
    auto keyboard = device("Keyboard", "AA-BB", "Keyboard", true);
    EXPECT_EQ(keyboard.id(), "KeyboardAA-BB");
    EXPECT_FALSE(keyboard.hasBattery());

    // Levels that are absent are left out of the JSON altogether rather than written as null.
    nlohmann::json j = keyboard;
    EXPECT_EQ(j,
              nlohmann::json::parse(
                  R"({"name":"Keyboard","address":"AA-BB","kind":"Keyboard","connected":true})"));
    auto buds = device("Buds", "", "Headphones", false, std::nullopt, 80, 75, 40);
    j = buds;
    EXPECT_FALSE(j.contains("main"));
    EXPECT_EQ(j["caseLevel"].get<int64_t>(), 40);
    EXPECT_EQ(json::decode<BluetoothDevice>(j), buds);
    // Only levels may be missing when decoding; a name alone is not a device.
    EXPECT_FALSE(json::decode<BluetoothDevice>(nlohmann::json{{"name", "x"}}).has_value());

    // Equal devices must hash alike, as hashed containers require. Unequal ones may collide, so
    // the changed copy below is compared only by value.
    EXPECT_EQ(std::hash<BluetoothDevice>{}(buds),
              std::hash<BluetoothDevice>{}(BluetoothDevice(buds)));
    auto other = buds;
    other.caseLevel = 41;
    EXPECT_NE(other, buds);
}

// No replies are registered here, so each test decides which tools exist. The fakes are declared
// before the scoped system because its callback uses them.
class BluetoothReaderTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    platform::ScopedSystem scoped{[this](platform::System& s) {
        s.commands = commands;
        s.registry = registry;
    }};
};

TEST_F(BluetoothReaderTest, ProfilerReportWithRegistryPass) {
    commands->respond(kProfiler, kProfilerArgs, fixture("profiler.json"));
    registry->setEntries(kHidClass,
                         {
                             {hid("MX Master 3", 55), {}},  // not connected, no level: both filled
                             {hid("Magic Keyboard", 20), {}},  // has a level already: it stays
                             {nullptr, {}},                    // unreadable
                             {hid("Pencil", "90"), {}},        // percent not an integer
                             {{{"BatteryPercent", 12}}, {}},   // no product
                             {hid("Pencil", 1.5), {}},         // percent not an integer
                             {hid("Apple Pencil", 90), {}},    // only in the registry
                             {hid("MX Master 3", 10), {}},     // merges into the same device again
                         });
    // The registry fills gaps and never overwrites a level. MX Master 3 has none, so 55 is taken
    // and the device becomes connected; its second entry, 10, then finds a level and changes
    // nothing. For the same reason Magic Keyboard stays at 85 instead of 20. Apple Pencil matches
    // no device and is appended as a connected Accessory without address, after the devices that
    // are not connected: the list is not sorted again.
    auto expected = fixtureDevices();
    expected[0].connected = true;
    expected[4].connected = true;
    expected[4].main = 55;
    expected.push_back(device("Apple Pencil", "", "Accessory", true, 90));

    EXPECT_EQ(BluetoothReader().read(), expected);

    auto calls = commands->callsTo(kProfiler);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].executable, kProfiler);
    EXPECT_EQ(calls[0].arguments, kProfilerArgs);
    EXPECT_DOUBLE_EQ(calls[0].timeout, 20.0);
    EXPECT_FALSE(calls[0].input.has_value());
    // With the profiler present, bluetoothctl is not tried as well.
    EXPECT_TRUE(commands->callsTo("bluetoothctl").empty());
}

// A failed report is not replaced by the registry alone, so Apple Pencil must not show up. The
// second run carries a complete, valid report but exits with status 1, which shows that the exit
// status counts before the output. The fourth exits with 0 but prints text that is not JSON.
TEST_F(BluetoothReaderTest, FailedProfilerGivesNothingEvenWithAccessories) {
    registry->setServices(kHidClass, {hid("Apple Pencil", 90)});
    const CannedRun runs[] = {
        {"", "boom", 1, false, std::nullopt},
        {fixture("profiler.json"), "", 1, false, std::nullopt},
        {"", "", 0, true, std::nullopt},
        {"Bluetooth:\n\n  Apple Bluetooth Software Version: 9.0\n", "", 0, false, std::nullopt},
        {"", "", 0, false, std::nullopt},
    };
    for (const auto& run : runs) {
        commands->respond(kProfiler, kProfilerArgs, run);
        EXPECT_TRUE(BluetoothReader().read().empty()) << run.output << " status " << run.status;
    }
}

// The report is usable though it lists no devices, so the registry pass still runs. This is the
// counterpart of the failing runs above, where the same accessory is dropped.
TEST_F(BluetoothReaderTest, RegistryOnlyWhenReportHasNoDevices) {
    commands->respond(kProfiler, kProfilerArgs,
                      R"({"SPBluetoothDataType": [{"controller_properties": {}}]})");
    registry->setServices(kHidClass, {hid("Apple Pencil", 90)});
    EXPECT_EQ(BluetoothReader().read(),
              (std::vector{device("Apple Pencil", "", "Accessory", true, 90)}));
}

// ---- BlueZ ----

TEST(BluetoothBluezTest, AddressesFromDevicesList) {
    // Colour codes and prompts ignored, duplicates once, malformed addresses refused.
    EXPECT_EQ(BluetoothReader::bluezAddresses(fixture("bluetoothctl-devices.txt")),
              (std::vector<std::string>{"E8:1A:7C:AA:BB:CC", "00:1B:66:01:02:03",
                                        "5C:F3:70:0D:0E:0F", "6A:2B:3C:4D:5E:6F"}));
    EXPECT_TRUE(BluetoothReader::bluezAddresses("No default controller available\n").empty());

    struct Case {
        const char* text;
        bool ok;
    };
    // An address is six pairs of hex digits, in either case, joined by colons. The check is strict
    // because accepted addresses become arguments of bluetoothctl info; text that starts with
    // dashes could be taken for an option there.
    const Case cases[] = {
        {"E8:1A:7C:aa:bb:cc", true},
        {"E8:1A:7C:AA:BB", false},
        {"E8:1A:7C:AA:BB:CC:", false},
        {"E8-1A-7C-AA-BB-CC", false},
        {"G8:1A:7C:AA:BB:CC", false},
        {"--help           ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(BluetoothReader::isAddress(c.text), c.ok) << c.text;
}

TEST(BluetoothBluezTest, InfoOutputsBecomeReport) {
    // Five texts go in and three devices come out: the stranger's output and the one that is not
    // available add nothing.
    auto report = BluetoothReader::bluezReport(
        {fixture("bluetoothctl-info-mouse.txt"), fixture("bluetoothctl-info-headphones.txt"),
         fixture("bluetoothctl-info-stranger.txt"), fixture("bluetoothctl-info-keyboard.txt"),
         "Device 11:22:33:44:55:66 not available\n"});
    // The shape the profiler parser reads.
    ASSERT_TRUE(report["SPBluetoothDataType"].is_array());
    // Each device is an object keyed by its name, and its level is the text 85% because the shared
    // parser ignores numeric levels.
    EXPECT_EQ(report["SPBluetoothDataType"][0]["device_connected"][0]["MX Master 3"],
              OJson::parse(R"({"device_address":"E8:1A:7C:AA:BB:CC","device_minorType":"Mouse",
                               "device_batteryLevelMain":"85%"})"));

    auto devices = BluetoothReader::fromReport(report);
    ASSERT_TRUE(devices.has_value());
    // The headphones came second in the input but are last here, since connected devices are
    // listed before the others.
    EXPECT_EQ(*devices, (std::vector{
                            device("MX Master 3", "E8:1A:7C:AA:BB:CC", "Mouse", true, 85),
                            // no name: the alias; no icon: the class of device
                            device("6A-2B-3C-4D-5E-6F", "6A:2B:3C:4D:5E:6F", "Keyboard", true, 42),
                            device("Sennheiser HD 450BT", "00:1B:66:01:02:03", "Headset", false),
                        }));
}

// In a Bluetooth class of device, bits 8 to 12 hold the major class and bits 2 to 7 the minor one.
// For 0x002540 the major class is 5, a peripheral, and bit 6 marks a keyboard; 0x002580 has bit 7
// set instead and is a mouse. Higher bits such as the 0x24 in 0x240418 describe services and do
// not change the kind. An unknown icon with no class gives no kind.
TEST(BluetoothBluezTest, KindFromIconOrClass) {
    struct Case {
        const char* icon;
        std::optional<uint32_t> deviceClass;
        std::optional<std::string> kind;
    };
    const Case cases[] = {
        {"input-mouse", std::nullopt, "Mouse"},
        {"audio-headphones", 0x002540, "Headphones"},  // the icon wins
        {"", 0x002540, "Keyboard"},
        {"", 0x002580, "Mouse"},
        {"", 0x240418, "Headphones"},
        {"", 0x240414, "Speaker"},
        {"", 0x002514, "Tablet"},
        {"", 0x5a020c, "Phone"},
        {"unknown-icon", std::nullopt, std::nullopt},
        {"", 0x001f00, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BluetoothReader::bluezKind(c.icon, c.deviceClass), c.kind) << c.icon;
}

TEST_F(BluetoothReaderTest, BluezWhenNoProfiler) {
    // The devices command supplies the addresses, and info is then asked once for each of them.
    commands->respond("bluetoothctl", {"devices"}, fixture("bluetoothctl-devices.txt"));
    commands->respond("bluetoothctl", {"info", "E8:1A:7C:AA:BB:CC"},
                      fixture("bluetoothctl-info-mouse.txt"));
    commands->respond("bluetoothctl", {"info", "00:1B:66:01:02:03"},
                      fixture("bluetoothctl-info-headphones.txt"));
    commands->respond("bluetoothctl", {"info", "5C:F3:70:0D:0E:0F"},
                      fixture("bluetoothctl-info-stranger.txt"));
    commands->respond(
        "bluetoothctl", {"info", "6A:2B:3C:4D:5E:6F"},
        CannedRun{"Device 6A:2B:3C:4D:5E:6F not available\n", "", 1, false, std::nullopt});
    // The HID battery of the headphones as the registry reports it.
    registry->setServices(kHidClass, {hid("Sennheiser HD 450BT", 70)});

    // The failed info call for the last address costs only that device. The headphones are not
    // connected according to bluetoothctl, but the registry entry with 70 marks them connected and
    // supplies the level, by the same merge as with the profiler.
    EXPECT_EQ(BluetoothReader().read(),
              (std::vector{
                  device("MX Master 3", "E8:1A:7C:AA:BB:CC", "Mouse", true, 85),
                  device("Sennheiser HD 450BT", "00:1B:66:01:02:03", "Headset", true, 70),
              }));

    std::vector<std::vector<std::string>> arguments;
    for (const auto& c : commands->callsTo("bluetoothctl")) {
        arguments.push_back(c.arguments);
        EXPECT_LE(c.timeout, 5.0);
    }
    // The calls are compared in order: the listing first, then the addresses as they were listed.
    EXPECT_EQ(arguments, (std::vector<std::vector<std::string>>{{"devices"},
                                                                {"info", "E8:1A:7C:AA:BB:CC"},
                                                                {"info", "00:1B:66:01:02:03"},
                                                                {"info", "5C:F3:70:0D:0E:0F"},
                                                                {"info", "6A:2B:3C:4D:5E:6F"}}));
    EXPECT_TRUE(commands->callsTo(kProfiler).empty());
}

// When the listing itself fails, the read ends empty and the registry accessory is not reported.
// The second run has status 0, so the status alone does not settle it; its flag for an unfinished
// run is set.
TEST_F(BluetoothReaderTest, BluezWithoutControllerOrDaemonGivesNothing) {
    registry->setServices(kHidClass, {hid("Apple Pencil", 90)});
    const CannedRun runs[] = {
        {"No default controller available\n", "", 1, false, std::nullopt},
        {"Waiting to connect to bluetoothd...", "", 0, true, std::nullopt},
    };
    for (const auto& run : runs) {
        commands->respond("bluetoothctl", {"devices"}, run);
        EXPECT_TRUE(BluetoothReader().read().empty()) << run.output;
    }
}

TEST_F(BluetoothReaderTest, NeitherToolGivesNothing) {
    registry->setServices(kHidClass, {hid("Apple Pencil", 90)});
    EXPECT_TRUE(BluetoothReader().read().empty());
    // Tools are looked up before use, so with neither present no command is even attempted.
    EXPECT_TRUE(commands->calls().empty());
}

// Uses the real system instead of the fakes, so the outcome depends on the machine. If either tool
// is installed, the test is skipped, because real devices might then be found.
TEST(BluetoothLiveTest, MissingToolsOnThisMachine) {
    if (Shell::which("/usr/sbin/system_profiler") || Shell::which("bluetoothctl"))
        GTEST_SKIP() << "this machine has a Bluetooth tool";
    EXPECT_TRUE(BluetoothReader().read().empty());
}

}  // namespace
}  // namespace velko
