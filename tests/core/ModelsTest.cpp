/*
 * Checks the monitoring records as plain data: their defaults, JSON form, derived values, equality
 * and hashing. Two builders feed the tests: proc makes one process with known values, and
 * richSnapshot arranges such processes in groups and fills the other areas of a snapshot. The JSON
 * tests encode that snapshot, then alter or remove keys to see whether decoding accepts or refuses
 * the whole. Where a result depends on the current time or on the platform's first user id, the
 * test installs a fake through ScopedSystem, which has to happen before the value is asked for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "fakes/FakeFacts.hpp"
#include "platform/System.hpp"
#include "velko/Json.hpp"
#include "velko/Models.hpp"

namespace velko {
namespace {

using Json = nlohmann::json;

// Builds a process whose name and path follow from its pid, so proc(7) is proc7 at /usr/bin/proc7.
// The measured values are the same for every pid, which makes group totals simple multiples. Tests
// that need other numbers change the fields afterwards.
ProcessSample proc(int32_t pid, uint32_t uid = 0, Instant start = 1000, bool suspended = false) {
    ProcessSample p;
    p.pid = pid;
    p.ppid = 1;
    p.uid = uid;
    p.user = uid == 0 ? "root" : "ann";
    p.name = "proc" + std::to_string(pid);
    p.path = "/usr/bin/proc" + std::to_string(pid);
    // The fractions here, such as 12.5, 0.25 and 42.125, are exact in binary, so sums of them
    // carry no rounding error.
    p.cpu = 12.5;
    p.memory = 1u << 20;
    p.powerW = 0.25;
    p.gpu = 3;
    p.diskReadBps = 100;
    p.diskWriteBps = 50;
    // Larger than 32 bits can hold, so a narrower type on the way through JSON would change it.
    p.diskWritten = 123456789012ULL;
    p.netInBps = 10;
    p.netOutBps = 20;
    p.threads = 4;
    p.startTime = start;
    p.idleWakeups = 1.5;
    p.suspended = suspended;
    p.responsiblePid = pid;
    p.cpuTime = 42.125;
    return p;
}

// A snapshot with a value off its default in every area, so a field lost on the way
// through JSON shows up.
Snapshot richSnapshot() {
    Snapshot s;
    // The fraction of the date has to survive the trip through text as well, where the number is
    // written in decimal.
    s.date = 1'700'000'123.456789;
    // The total agrees with its parts: 25 + 12.5 = 37.5.
    s.cpu.total = 37.5;
    s.cpu.user = 25;
    s.cpu.system = 12.5;
    s.cpu.cores = {{0, "performance", 80.25}, {1, "efficiency", 3}, {2, "super", 99}};
    s.cpu.loadAverage = {1.5, 2.25, 3};
    s.cpu.coreCount = 3;
    s.cpu.performanceCores = 1;
    s.cpu.efficiencyCores = 1;
    s.cpu.superCores = 1;
    s.cpu.uptime = 86400.5;
    // The curly quotes lie outside ASCII, so the round trip also covers text of several bytes per
    // character.
    s.cpu.brand = "Apple M9 “Ultra”";
    // 64ULL << 30 is 64 GiB. The ULL suffix matters, as the shift would overflow a 32-bit integer.
    // Used is app + wired + compressed, 30 + 6 + 4 = 40, and free is the remaining 24.
    s.memory.total = 64ULL << 30;
    s.memory.used = 40ULL << 30;
    s.memory.app = 30ULL << 30;
    s.memory.wired = 6ULL << 30;
    s.memory.compressed = 4ULL << 30;
    s.memory.cached = 10ULL << 30;
    s.memory.free = 24ULL << 30;
    s.memory.swapUsed = 1ULL << 30;
    s.memory.swapTotal = 2ULL << 30;
    s.memory.pressureLevel = 2;
    s.memory.pressurePercent = 61.5;
    // Filled by position, so the values must follow the order in which the fields are declared. A
    // field inserted in the middle would shift the ones after it.
    s.gpu = {"Apple M9 GPU", 40, 35, 10, 1ULL << 31, 38};
    s.power = {4.5, 2.25, 0.125, 0.5, true};
    s.neural = {32, 12.5, 0.125, 7};
    s.battery.present = true;
    s.battery.percent = 81;
    s.battery.isCharging = true;
    s.battery.isPluggedIn = true;
    s.battery.timeRemaining = 42;
    s.battery.powerW = 30.5;
    s.battery.health = 91.5;
    s.battery.cycleCount = 312;
    s.battery.temperature = 31.25;
    s.battery.designCapacity = 8693;
    s.battery.maxCapacity = 7954;
    s.battery.currentCapacity = 6443;
    s.battery.voltage = 12.6;
    s.battery.amperage = -2.42;
    s.battery.adapterWatts = 96;
    s.battery.adapterName = "96W USB-C Power Adapter";
    s.battery.condition = "Service Recommended";
    s.battery.systemPowerW = 18.75;
    s.sensors.sensors = {{"Tp01", "CPU Core 1", "CPU", 55.5}, {"TB0T", "Battery", "Battery", 31}};
    // One fan is automatic and one manual, so both states of the flag are encoded.
    s.sensors.fans = {{0, "Left", 2400, 1200, 6000, 2400, false},
                      {1, "Right", 3000, 1200, 6000, 3000, true}};
    s.sensors.cpuTemp = 55.5;
    s.sensors.gpuTemp = 48;
    s.sensors.hottest = 55.5;
    s.sensors.hottestName = "CPU Core 1";
    s.sensors.batteryTemp = 31;
    s.network = {2048.5, 1024, "en0", "Wi-Fi", "192.168.1.20", 9'000'000'000ULL, 1'000'000ULL};
    s.disk.readBps = 5e6;
    s.disk.writeBps = 2.5e6;
    s.disk.volumes = {
        {"Macintosh HD", "/", 1ULL << 40, 1ULL << 39, false, true, true, "apfs"},
        {"Stick", "/Volumes/Stick", 1ULL << 34, 1ULL << 33, true, false, false, "msdos"}};
    // Both processes run under uid 501, and the second started at 900, before the first one's
    // default of 1000.
    AppGroup browser{.id = "com.example.browser",
                     .name = "Browser",
                     .bundleID = "com.example.browser",
                     .bundlePath = "/Applications/Browser.app",
                     .processes = {proc(501, 501), proc(502, 501, 900)}};
    // Has no bundle id or path, so the snapshot contains groups with and without the optional
    // keys. Other tests rely on browser being apps[0] and this being apps[1].
    AppGroup daemon{.id = "system:macOS", .name = "macOS", .processes = {proc(1)}};
    s.apps = {browser, daemon};
    // Matches the groups above: two processes and one make 3, and with 4 threads each that gives
    // 12.
    s.processCount = 3;
    s.threadCount = 12;
    return s;
}

// Collects the keys of the outer object alone and does not descend into nested records. A set
// makes the comparison independent of order.
std::set<std::string> keysOf(const Json& j) {
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    return keys;
}

TEST(ModelsDefaults, RecordsStartAtTheirDocumentedDefaults) {
    BatteryStats battery;
    EXPECT_FALSE(battery.present);
    EXPECT_EQ(battery.health, 100);
    EXPECT_EQ(battery.condition, "Normal");
    EXPECT_EQ(battery.timeRemaining, -1);
    EXPECT_EQ(GPUStats{}.name, "GPU");
    EXPECT_EQ(NeuralStats{}.cores, 16);
    EXPECT_EQ(MemoryStats{}.pressureLevel, 1);
    // Three zeros and not an empty list, so the three load entries can be indexed before the first
    // measurement. The parentheses protect the commas from the macro.
    EXPECT_EQ(CPUStats{}.loadAverage, (std::vector<double>{0, 0, 0}));
    EXPECT_FALSE(PowerStats{}.valid);
}

TEST(ModelsDefaults, SnapshotIsDatedAtConstructionByThePlatformClock) {
    auto clock = std::make_shared<fakes::FakeClock>(1'650'000'000.25);
    // Installed before the first Snapshot is built, since a snapshot reads the clock during
    // construction.
    platform::ScopedSystem fake{[&](platform::System& s) { s.clock = clock; }};
    Snapshot first;
    // Moving the clock between the two constructions shows that the date is read anew for each
    // object and that the first one keeps its own.
    clock->advance(5);
    Snapshot second;
    EXPECT_EQ(first.date, 1'650'000'000.25);
    EXPECT_EQ(second.date, 1'650'000'005.25);
    EXPECT_TRUE(first.apps.empty());
    EXPECT_EQ(first.processCount, 0);
    EXPECT_EQ(first.threadCount, 0);
}

TEST(ModelsJson, SnapshotSurvivesARoundTrip) {
    Snapshot s = richSnapshot();
    Json j = s;
    auto back = json::decode<Snapshot>(j);
    ASSERT_TRUE(back.has_value());
    // Encoding the decoded record again compares all encoded fields at once. A field that the
    // encoder left out would go unseen here, which is why the key sets are tested separately.
    EXPECT_EQ(Json(*back), j);
    // These compare the records themselves, so a value that changed in memory is caught directly
    // and not by way of its JSON form.
    EXPECT_EQ(back->apps, s.apps);
    EXPECT_EQ(back->disk.volumes, s.disk.volumes);
    EXPECT_EQ(back->sensors.fans, s.sensors.fans);
    EXPECT_EQ(back->cpu.cores, s.cpu.cores);
    EXPECT_EQ(back->date, s.date);
    EXPECT_EQ(back->network.totalIn, 9'000'000'000ULL);
    EXPECT_EQ(back->battery.condition, "Service Recommended");
    // Also through text, as stored and sent.
    auto reparsed = json::decode<Snapshot>(Json::parse(j.dump()));
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(Json(*reparsed), j);
}

TEST(ModelsJson, KeysAreExactlyTheFieldNamesAndNoDerivedValues) {
    // The rich snapshot is needed because the cases take the first core, sensor, fan, volume and
    // group. Its first group has both bundle keys, which would otherwise be missing from the
    // encoded object.
    Snapshot s = richSnapshot();
    struct Case {
        const char* what;
        Json encoded;
        // Compared as a whole set, so a lost key fails and so does an additional one, such as a
        // percentage written next to the values it comes from.
        std::set<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"Snapshot",
         Json(s),
         {"date", "cpu", "memory", "gpu", "power", "neural", "battery", "sensors", "network",
          "disk", "apps", "processCount", "threadCount"}},
        {"CPUStats",
         Json(s.cpu),
         {"total", "user", "system", "cores", "loadAverage", "coreCount", "performanceCores",
          "efficiencyCores", "superCores", "uptime", "brand"}},
        {"CoreLoad", Json(s.cpu.cores[0]), {"index", "kind", "load"}},
        {"MemoryStats",
         Json(s.memory),
         {"total", "used", "app", "wired", "compressed", "cached", "free", "swapUsed", "swapTotal",
          "pressureLevel", "pressurePercent"}},
        {"GPUStats",
         Json(s.gpu),
         {"name", "utilization", "renderer", "tiler", "memoryUsed", "cores", "devices"}},
        {"PowerStats", Json(s.power), {"cpuW", "gpuW", "aneW", "dramW", "valid"}},
        {"NeuralStats", Json(s.neural), {"cores", "load", "powerW", "memoryTrafficMBs"}},
        {"BatteryStats",
         Json(s.battery),
         {"present",        "percent",     "isCharging",      "isPluggedIn",  "isFull",
          "timeRemaining",  "powerW",      "health",          "cycleCount",   "temperature",
          "designCapacity", "maxCapacity", "currentCapacity", "voltage",      "amperage",
          "adapterWatts",   "adapterName", "condition",       "systemPowerW", "name",
          "capacityKnown",  "batteries"}},
        {"SensorReading", Json(s.sensors.sensors[0]), {"key", "name", "category", "value"}},
        {"FanReading",
         Json(s.sensors.fans[0]),
         {"index", "name", "rpm", "minRPM", "maxRPM", "targetRPM", "manual"}},
        {"SensorStats",
         Json(s.sensors),
         {"sensors", "fans", "cpuTemp", "gpuTemp", "hottest", "hottestName", "batteryTemp"}},
        {"NetworkStats",
         Json(s.network),
         {"downBps", "upBps", "interface", "interfaceName", "address", "totalIn", "totalOut"}},
        {"VolumeInfo",
         Json(s.disk.volumes[0]),
         {"name", "path", "total", "free", "isRemovable", "isInternal", "isRoot", "format",
          "reserved"}},
        {"DiskStats", Json(s.disk), {"readBps", "writeBps", "volumes"}},
        {"ProcessSample",
         Json(s.apps[0].processes[0]),
         {"pid",         "ppid",           "uid",       "user",    "name",        "path",
          "cpu",         "memory",         "powerW",    "gpu",     "diskReadBps", "diskWriteBps",
          "diskWritten", "netInBps",       "netOutBps", "threads", "startTime",   "idleWakeups",
          "suspended",   "responsiblePid", "cpuTime"}},
        {"AppGroup", Json(s.apps[0]), {"id", "name", "bundleID", "bundlePath", "processes"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keysOf(c.encoded), c.keys) << c.what;
}

TEST(ModelsJson, RecordsStoredBeforeLaterFieldsStillReadBack) {
    Json old = Json(BatteryStats{.present = true, .percent = 80});
    // Removing these keys imitates a record stored before the fields existed.
    for (const char* later : {"name", "capacityKnown", "batteries"}) old.erase(later);
    // get reports a failure by throwing, while json::decode returns an empty optional.
    auto back = old.get<BatteryStats>();
    EXPECT_TRUE(back.present);
    EXPECT_DOUBLE_EQ(back.percent, 80);
    // The missing key leaves the field true, so older records count as having a known capacity.
    EXPECT_TRUE(back.capacityKnown);
    EXPECT_TRUE(back.batteries.empty());
    // A later field that is present is still checked for its type.
    Json wrong = Json(BatteryStats{});
    // Being allowed to be absent does not make the key lenient: a text where a list belongs is
    // still refused.
    wrong["batteries"] = "none";
    EXPECT_ANY_THROW(wrong.get<BatteryStats>());
}

TEST(ModelsJson, AbsentBundleKeysAreLeftOutAndReadBackAbsent) {
    AppGroup g{.id = "exe:/usr/bin/tool", .name = "tool", .processes = {proc(7, 501)}};
    Json j = g;
    // An absent value is left out and not written as null, although null is accepted when reading.
    EXPECT_FALSE(j.contains("bundleID"));
    EXPECT_FALSE(j.contains("bundlePath"));
    auto back = json::decode<AppGroup>(j);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, g);

    AppGroup withBundle = g;
    // Setting one of the two shows that the optional keys are handled independently of each other.
    withBundle.bundleID = "com.example.tool";
    auto back2 = json::decode<AppGroup>(Json(withBundle));
    ASSERT_TRUE(back2.has_value());
    EXPECT_EQ(back2->bundleID, "com.example.tool");
    EXPECT_FALSE(back2->bundlePath.has_value());
}

// Every edit below must make the whole snapshot unreadable.
TEST(ModelsJson, AMissingOrMistypedRequiredKeyFailsTheWholeDecode) {
    const Json good = richSnapshot();
    // The unchanged record must decode first. Otherwise the cases below would pass whatever their
    // edit did.
    ASSERT_TRUE(json::decode<Snapshot>(good).has_value());
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
    };
    // 3'000'000'000 lies above the int32 limit of 2'147'483'647, and -2 would become 4'294'967'294
    // if it were wrapped into a uint32. The indices depend on richSnapshot having three cores and
    // a second group with a process, so keep those when changing it.
    const std::vector<Case> cases = {
        {"top-level key missing", [](Json& j) { j.erase("threadCount"); }},
        {"nested record missing", [](Json& j) { j.erase("battery"); }},
        {"key missing deep in a nested record", [](Json& j) { j["battery"].erase("condition"); }},
        {"key missing in a list element",
         [](Json& j) { j["apps"][1]["processes"][0].erase("cpuTime"); }},
        {"key missing in a core", [](Json& j) { j["cpu"]["cores"][2].erase("kind"); }},
        {"bool given as number", [](Json& j) { j["power"]["valid"] = 1; }},
        {"number given as bool", [](Json& j) { j["cpu"]["total"] = true; }},
        {"text given as number", [](Json& j) { j["gpu"]["name"] = 5; }},
        {"integer given as fraction", [](Json& j) { j["processCount"] = 3.5; }},
        {"unsigned given negative", [](Json& j) { j["memory"]["total"] = -1; }},
        {"int32 out of range",
         [](Json& j) { j["apps"][0]["processes"][0]["pid"] = 3'000'000'000LL; }},
        {"uint32 negative", [](Json& j) { j["apps"][0]["processes"][0]["uid"] = -2; }},
        {"list given as object", [](Json& j) { j["apps"] = Json::object(); }},
        {"record given as list", [](Json& j) { j["disk"] = Json::array(); }},
        {"list element of wrong type", [](Json& j) { j["cpu"]["loadAverage"][1] = "high"; }},
        {"required text given as null", [](Json& j) { j["apps"][0]["name"] = nullptr; }},
        {"optional text of wrong type", [](Json& j) { j["apps"][0]["bundleID"] = 12; }},
        {"date given as text", [](Json& j) { j["date"] = "2024-01-01T00:00:00Z"; }},
        {"not an object",
         [](Json& j) {
             j = Json::array({1, 2});
         }},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the edits from adding up, so a failure points to the one
        // named in the message.
        Json j = good;
        c.edit(j);
        EXPECT_FALSE(json::decode<Snapshot>(j).has_value()) << c.what;
    }
}

TEST(ModelsJson, LenientWhereTheTypeAllows) {
    // All four changes are made to one record, so they also have to be accepted together.
    Json j = richSnapshot();
    j["cpu"]["total"] = 50;              // an integer is a valid double
    j["apps"][0].erase("bundlePath");    // optional may be missing
    j["apps"][1]["bundleID"] = nullptr;  // or null
    j["unknownKey"] = "ignored";         // extra keys are not an error
    auto back = json::decode<Snapshot>(j);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->cpu.total, 50);
    EXPECT_FALSE(back->apps[0].bundlePath.has_value());
    EXPECT_FALSE(back->apps[1].bundleID.has_value());
}

TEST(ModelsDerived, FanPercent) {
    struct Case {
        double rpm, minRPM, maxRPM, expected;
    };
    // The value is the position between minimum and maximum: (3000 - 1000) / (5000 - 1000) is 50
    // percent. 800 would give -5 and is held at 0; 6000 would give 125 and is held at 100. Where
    // the maximum is not above the minimum the result is 0, which also avoids dividing by zero.
    const Case cases[] = {
        {3000, 1000, 5000, 50},  {800, 1000, 5000, 0},
        {6000, 1000, 5000, 100}, {1000, 1000, 5000, 0},
        {5000, 1000, 5000, 100}, {3000, 3000, 3000, 0},
        {3000, 5000, 1000, 0},   {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        FanReading f{0, "Fan", c.rpm, c.minRPM, c.maxRPM, 0, false};
        EXPECT_DOUBLE_EQ(f.percent(), c.expected) << c.rpm << " in " << c.minRPM << "-" << c.maxRPM;
    }
}

TEST(ModelsDerived, MemoryPercentAndPressureLabel) {
    MemoryStats m;
    EXPECT_EQ(m.usedPercent(), 0);  // total 0
    m.total = 0;
    // Used memory with a total of zero must still give 0 and not infinity.
    m.used = 5;
    EXPECT_EQ(m.usedPercent(), 0);
    m.total = 8;
    m.used = 2;
    EXPECT_DOUBLE_EQ(m.usedPercent(), 25);
    // Two sizes are tried because the ratio is what counts: 2 of 8 bytes is 25 percent, and 12 of
    // 16 GiB is 75.
    m.total = 16ULL << 30;  // large values stay exact enough
    m.used = 12ULL << 30;
    EXPECT_DOUBLE_EQ(m.usedPercent(), 75);

    // Levels below 2 read as Normal, 2 and 3 as Warning, and 4 or more as Critical. The list goes
    // beyond both ends, so unexpected levels get a label too.
    const std::pair<int64_t, const char*> labels[] = {
        {-1, "Normal"}, {0, "Normal"},   {1, "Normal"},   {2, "Warning"},
        {3, "Warning"}, {4, "Critical"}, {5, "Critical"},
    };
    for (auto [level, label] : labels) {
        m.pressureLevel = level;
        EXPECT_EQ(m.pressureLabel(), label) << level;
    }
}

TEST(ModelsDerived, PackagePowerLeavesDramOut) {
    // 1.5 + 2 + 0.25 = 3.75. The memory share is 10, large enough that including it would give an
    // obvious 13.75.
    PowerStats p{1.5, 2, 0.25, 10, true};
    EXPECT_DOUBLE_EQ(p.packageW(), 3.75);
}

TEST(ModelsDerived, VolumeUsedAndRootVolume) {
    VolumeInfo v{"Data", "/data", 100, 30, false, true, false, "ext4"};
    EXPECT_EQ(v.used(), 70u);
    // With more free than total, 100 - 130 would wrap to a huge unsigned number, so the result is
    // held at 0.
    v.free = 130;
    EXPECT_EQ(v.used(), 0u);

    DiskStats d;
    EXPECT_FALSE(d.root().has_value());
    // Two volumes carry the root flag and neither stands first. The search goes by the flag, not
    // the position in the list, and returns the earlier match.
    d.volumes = {{"A", "/a", 1, 0, false, true, false, "x"},
                 {"Root", "/", 2, 0, false, true, true, "x"},
                 {"Second root", "/r", 3, 0, false, true, true, "x"}};
    ASSERT_TRUE(d.root().has_value());
    EXPECT_EQ(d.root()->path, "/");

    SensorStats s;
    EXPECT_FALSE(s.hasFans());
    s.fans.push_back({0, "Fan", 0, 0, 0, 0, false});
    EXPECT_TRUE(s.hasFans());
}

TEST(ModelsDerived, ProcessIsNewStrictlyBelowSixtySeconds) {
    const Instant now = 1'700'000'000;
    ProcessSample p = proc(1);
    // The limit is exclusive: 59.9 s is new, 60 s is not. A negative age, meaning a start after
    // now, counts as new.
    const std::pair<double, bool> cases[] = {
        {60, false}, {59.9, true}, {0, true}, {3600, false}, {-5, true}};
    for (auto [age, isNew] : cases) {
        p.startTime = now - age;
        EXPECT_EQ(p.isNew(now), isNew) << "age " << age;
    }
    // From here on isNew is called without an argument and takes the time from the platform clock.
    auto clock = std::make_shared<fakes::FakeClock>(now);
    platform::ScopedSystem fake{[&](platform::System& s) { s.clock = clock; }};
    p.startTime = now - 30;
    EXPECT_TRUE(p.isNew());
    // 30 s plus 30 s reaches exactly 60, the first age that is no longer new.
    clock->advance(30);
    EXPECT_FALSE(p.isNew());
}

TEST(ModelsDerived, EmptyAppGroup) {
    auto clock = std::make_shared<fakes::FakeClock>(1'700'000'500);
    platform::ScopedSystem fake{[&](platform::System& s) { s.clock = clock; }};
    AppGroup g{.id = "x", .name = "x", .processes = {}};
    EXPECT_EQ(g.cpu(), 0);
    EXPECT_EQ(g.gpu(), 0);
    EXPECT_EQ(g.powerW(), 0);
    EXPECT_EQ(g.memory(), 0u);
    EXPECT_EQ(g.threads(), 0);
    EXPECT_EQ(g.idleWakeups(), 0);
    EXPECT_EQ(g.mainPid(), 0);
    // No member reaches the first user id, so an empty group counts as a system group.
    EXPECT_TRUE(g.isSystem(500));
    // In contrast to isSystem, an empty group does not count here: with no process there is
    // nothing suspended.
    EXPECT_FALSE(g.suspended());
    // Without members the start time falls back to the current clock, or to the argument when one
    // is given.
    EXPECT_EQ(g.startTime(), 1'700'000'500);
    EXPECT_EQ(g.startTime(42), 42);
}

TEST(ModelsDerived, AppGroupTotalsAndMembership) {
    // The start times are 2000, 1500 and 1800, so the earliest belongs to the second process and
    // cannot be found by taking the first.
    ProcessSample a = proc(10, 0, 2000);
    ProcessSample b = proc(11, 0, 1500);
    ProcessSample c = proc(12, 501, 1800);
    b.cpu = 100;
    b.memory = 3u << 20;
    b.threads = 6;
    b.diskReadBps = 1000;
    b.diskWriteBps = 500;
    AppGroup g{.id = "g", .name = "G", .processes = {a, b, c}};
    EXPECT_DOUBLE_EQ(g.cpu(), 12.5 + 100 + 12.5);
    EXPECT_EQ(g.memory(), (1u << 20) + (3u << 20) + (1u << 20));
    // 4 + 6 + 4 = 14. The second process has its own values, so counting the first one three times
    // would give a different total.
    EXPECT_EQ(g.threads(), 14);
    // The network, wake-up and power fields were left at their common values, so the next totals
    // are three times 10, 20, 1.5 and 0.25.
    EXPECT_DOUBLE_EQ(g.netInBps(), 30);
    EXPECT_DOUBLE_EQ(g.netOutBps(), 60);
    EXPECT_DOUBLE_EQ(g.idleWakeups(), 4.5);
    EXPECT_DOUBLE_EQ(g.powerW(), 0.75);
    EXPECT_EQ(g.mainPid(), 10);
    EXPECT_EQ(g.startTime(9999), 1500);  // earliest, not the first
    EXPECT_FALSE(g.isSystem(500)) << "one uid-501 member among root processes";
    AppGroup roots{.id = "r", .name = "R", .processes = {a, b}};
    EXPECT_TRUE(roots.isSystem(500));
    // Puts uid 499 beside 500 to fix the boundary: a system uid is strictly below the first user
    // id.
    AppGroup edge{.id = "e", .name = "E", .processes = {proc(1, 499), proc(2, 500)}};
    EXPECT_FALSE(edge.isSystem(500)) << "uid 500 is an ordinary user";

    // Both members are suspended here. Adding one running process turns the result to false, so
    // the group state needs all of them.
    AppGroup stopped{
        .id = "s", .name = "S", .processes = {proc(1, 0, 0, true), proc(2, 0, 0, true)}};
    EXPECT_TRUE(stopped.suspended());
    stopped.processes.push_back(proc(3, 0, 0, false));
    EXPECT_FALSE(stopped.suspended());
}

// Replaces two answers of the fake platform and inherits the rest. The first user id is passed in,
// so one test can compare two platforms.
class FixedFacts final : public fakes::FakeFacts {
public:
    explicit FixedFacts(uint32_t firstUser) : firstUser_(firstUser) {}
    std::vector<std::string> systemExecutablePrefixes() override { return {"/usr/", "/System/"}; }
    uint32_t firstUserId() override { return firstUser_; }

private:
    uint32_t firstUser_;
};

TEST(ModelsDerived, IsSystemUsesThePlatformsFirstUserId) {
    // The highest uid is 700, which is an ordinary user where user ids begin at 500 and a system
    // account where they begin at 1000.
    AppGroup g{.id = "d", .name = "daemon", .processes = {proc(1, 0), proc(2, 700)}};
    {
        platform::ScopedSystem fake{
            [](platform::System& s) { s.facts = std::make_shared<FixedFacts>(500); }};
        EXPECT_FALSE(g.isSystem());
    }
    {
        // A second block, so the first replacement has been destroyed before this one is
        // installed.
        platform::ScopedSystem fake{
            [](platform::System& s) { s.facts = std::make_shared<FixedFacts>(1000); }};
        EXPECT_TRUE(g.isSystem());
    }
}

TEST(ModelsMetric, TextsTitlesOrderAndValues) {
    // The list order is part of the check, since all() is compared index by index. The text and
    // the title are separate: power is stored as power but shown as Energy.
    const std::vector<std::pair<Metric, std::pair<const char*, const char*>>> names = {
        {Metric::cpu, {"cpu", "CPU"}},        {Metric::memory, {"memory", "Memory"}},
        {Metric::power, {"power", "Energy"}}, {Metric::gpu, {"gpu", "GPU"}},
        {Metric::disk, {"disk", "Disk"}},     {Metric::network, {"network", "Network"}},
    };
    // Stops the test on a size mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(Metric::all().size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(Metric::all()[i], names[i].first) << i;
        EXPECT_STREQ(names[i].first.text(), names[i].second.first);
        EXPECT_STREQ(names[i].first.title(), names[i].second.second);
        EXPECT_EQ(Json(names[i].first), Json(names[i].second.first));
    }

    // Parsing needs the exact stored text. A capital letter, an abbreviation, a trailing space or
    // the title gives nothing.
    const std::pair<const char*, std::optional<Metric>> parses[] = {
        {"network", Metric::network}, {"cpu", Metric::cpu},     {"power", Metric::power},
        {"Memory", std::nullopt},     {"mem", std::nullopt},    {"", std::nullopt},
        {"cpu ", std::nullopt},       {"energy", std::nullopt},
    };
    for (auto [text, expected] : parses) EXPECT_EQ(Metric::fromText(text), expected) << text;

    ProcessSample p = proc(1);
    p.cpu = 20;
    // Two of these add up to 10e9, which is more than 32 bits can hold.
    p.memory = 5'000'000'000ULL;
    p.powerW = 1.25;
    p.gpu = 7;
    p.diskReadBps = 1000;
    p.diskWriteBps = 500;
    p.netInBps = 300;
    p.netOutBps = 200;
    // The same process twice, so each expected value is double that of a single one.
    AppGroup g{.id = "g", .name = "G", .processes = {p, p}};
    EXPECT_DOUBLE_EQ(Metric(Metric::cpu).value(g), 40);
    EXPECT_DOUBLE_EQ(Metric(Metric::memory).value(g), 10e9);
    EXPECT_DOUBLE_EQ(Metric(Metric::power).value(g), 2.5);
    EXPECT_DOUBLE_EQ(Metric(Metric::gpu).value(g), 14);
    // Disk and network combine both directions: 2 × (1000 + 500) = 3000 and 2 × (300 + 200) =
    // 1000.
    EXPECT_DOUBLE_EQ(Metric(Metric::disk).value(g), 3000);
    EXPECT_DOUBLE_EQ(Metric(Metric::network).value(g), 1000);
    AppGroup one{.id = "o", .name = "O", .processes = {p}};
    EXPECT_DOUBLE_EQ(Metric(Metric::disk).value(one), 1500);
}

TEST(ModelsEquality, EqualRecordsHashAlikeAndCopiesAreIndependent) {
    Snapshot s = richSnapshot();
    AppGroup a = s.apps[0];
    AppGroup b = a;  // a deep copy
    EXPECT_EQ(a, b);
    // Unordered containers rely on this: equal records with different hashes could be stored
    // twice.
    EXPECT_EQ(std::hash<AppGroup>{}(a), std::hash<AppGroup>{}(b));
    // Changing the copy must make the two unequal and leave the original alone, which is then
    // compared with the snapshot it came from.
    b.processes[1].cpu += 1;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.processes[1].cpu, s.apps[0].processes[1].cpu);

    AppGroup absent = a;
    absent.bundleID.reset();
    EXPECT_NE(a, absent);
    AppGroup empty = a;
    empty.bundleID = "";
    EXPECT_NE(absent, empty) << "absent is not the empty text";

    // Three records go in and two remain, because the equal pair is stored once. The sets below
    // repeat this by inserting an element that is already present.
    std::unordered_set<ProcessSample> procs{proc(1), proc(1), proc(2)};
    EXPECT_EQ(procs.size(), 2u);
    std::unordered_set<VolumeInfo> vols(s.disk.volumes.begin(), s.disk.volumes.end());
    vols.insert(s.disk.volumes[0]);
    EXPECT_EQ(vols.size(), 2u);
    std::unordered_set<SensorReading> sensors(s.sensors.sensors.begin(), s.sensors.sensors.end());
    sensors.insert(s.sensors.sensors[1]);
    EXPECT_EQ(sensors.size(), 2u);
    std::unordered_set<FanReading> fans(s.sensors.fans.begin(), s.sensors.fans.end());
    fans.insert(s.sensors.fans[0]);
    EXPECT_EQ(fans.size(), 2u);
    std::unordered_set<CoreLoad> cores(s.cpu.cores.begin(), s.cpu.cores.end());
    cores.insert(s.cpu.cores[2]);
    // The three cores differ from one another, so the repeated insertion leaves the size at 3.
    EXPECT_EQ(cores.size(), 3u);
}

}  // namespace
}  // namespace velko
