/*
 * Checks the sentences that `Diagnosis::problems` makes from a snapshot. The first test edits a
 * default snapshot once per case and compares the complete list, so an unexpected extra sentence
 * fails as well as a missing one. The second sets off the rules together to pin down their order.
 * Number formats depend on process-wide `Fmt` settings, which must be put back between cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velko/Diagnosis.hpp"
#include "velko/Format.hpp"

namespace velko {
namespace {

using Sentences = std::vector<std::string>;

// A group with a single process, so its totals are the figures given here. With the default memory
// of 0 it can't set off the memory rule.
AppGroup app(std::string name, double cpu, uint64_t memory = 0) {
    ProcessSample p;
    p.pid = 100;
    p.name = name;
    p.cpu = cpu;
    p.memory = memory;
    return AppGroup{.id = name, .name = name, .processes = {p}};
}

// Sizes are in bytes. The path and the root flag are given separately, so a case can flag a volume
// other than "/" as root.
VolumeInfo volume(std::string path, uint64_t total, uint64_t free, bool isRoot) {
    return VolumeInfo{"Disk", std::move(path), total, free, false, true, isRoot, "apfs"};
}

// Restores the process-wide formatting settings a case changes.
class DiagnosisTest : public ::testing::Test {
protected:
    // Also called by hand between the cases of the table, so it must bear being run many times.
    void TearDown() override {
        Fmt::fahrenheit = false;
        Fmt::cpuPerMac = false;
        Fmt::logicalCores = cores_;
    }
    // Read when the fixture is built, before a case can change it.
    int cores_ = Fmt::logicalCores;
};

// The limits are exclusive: a value exactly on one gives no sentence. They are compared before
// rounding, so a sentence can show the limit itself, as with CPU at 85.01, which reads 85%.
TEST_F(DiagnosisTest, EachRuleJustBelowAtAndAboveItsThreshold) {
    struct Case {
        const char* what;
        // Runs just before the snapshot is judged, so `Fmt` changes made inside it don't reach the
        // cases before it.
        std::function<void(Snapshot&)> edit;
        Sentences expected;
    };
    const std::vector<Case> cases = {
        {"default snapshot", [](Snapshot&) {}, {}},
        // Memory pressure.
        {"pressure 4",
         [](Snapshot& s) {
             // 15.5 of 16 GB is 96.9%, shown as 97%.
             s.memory.pressureLevel = 4;
             s.memory.total = 16'000'000'000;
             s.memory.used = 15'500'000'000;
             s.memory.swapUsed = 2'100'000'000;
         },
         {"Memory is critically low (97% used, swap 2.1 GB)."}},
        {"pressure 5 without a total",
         [](Snapshot& s) {
             // With a total of 0 the share is given as 0% instead of being divided. Level 5 reads
             // the same as level 4.
             s.memory.pressureLevel = 5;
             s.memory.used = 7;
         },
         {"Memory is critically low (0% used, swap 0 B)."}},
        {"pressure 2",
         [](Snapshot& s) { s.memory.pressureLevel = 2; },
         {"Memory pressure is elevated; swap is 0 B."}},
        {"pressure 3 with swap",
         [](Snapshot& s) {
             s.memory.pressureLevel = 3;
             s.memory.swapUsed = 512'000'000;
         },
         {"Memory pressure is elevated; swap is 512 MB."}},
        {"pressure 1",
         [](Snapshot& s) {
             // Heavy swap use alone says nothing; the pressure level decides.
             s.memory.pressureLevel = 1;
             s.memory.swapUsed = 9'000'000'000;
         },
         {}},
        {"pressure 0", [](Snapshot& s) { s.memory.pressureLevel = 0; }, {}},
        // Processor.
        {"cpu 84.9", [](Snapshot& s) { s.cpu.total = 84.9; }, {}},
        {"cpu 85", [](Snapshot& s) { s.cpu.total = 85; }, {}},
        {"cpu 85.01", [](Snapshot& s) { s.cpu.total = 85.01; }, {"CPU is busy at 85%."}},
        {"cpu 92.4", [](Snapshot& s) { s.cpu.total = 92.4; }, {"CPU is busy at 92%."}},
        // Heat.
        {"hottest 95",
         [](Snapshot& s) {
             s.sensors.hottest = 95;
             s.sensors.hottestName = "CPU Die";
         },
         {}},
        {"hottest 95.4",
         [](Snapshot& s) {
             // Over the limit, though the rounded text shows the limit itself.
             s.sensors.hottest = 95.4;
             s.sensors.hottestName = "CPU Die";
         },
         {"The Mac is running hot (95°C at CPU Die)."}},
        {"hottest 101",
         [](Snapshot& s) {
             s.sensors.hottest = 101;
             s.sensors.hottestName = "CPU Die";
         },
         {"The Mac is running hot (101°C at CPU Die)."}},
        {"hottest 101 in Fahrenheit",
         [](Snapshot& s) {
             // 101 × 9 / 5 + 32 = 213.8, shown as 214. The unit changes the text, while the limit
             // stays at 95°C.
             Fmt::fahrenheit = true;
             s.sensors.hottest = 101;
             s.sensors.hottestName = "CPU Die";
         },
         {"The Mac is running hot (214°F at CPU Die)."}},
        // Startup disk.
        {"root 6% free",
         [](Snapshot& s) { s.disk.volumes = {volume("/", 500'000'000'000, 30'000'000'000, true)}; },
         {"Startup disk is almost full (30.0 GB free)."}},
        {"root exactly 8% free",
         [](Snapshot& s) { s.disk.volumes = {volume("/", 500'000'000'000, 40'000'000'000, true)}; },
         {}},
        {"root just under 8% free",
         [](Snapshot& s) { s.disk.volumes = {volume("/", 500'000'000'000, 39'999'000'000, true)}; },
         {"Startup disk is almost full (40.0 GB free)."}},
        {"root of size 0", [](Snapshot& s) { s.disk.volumes = {volume("/", 0, 0, true)}; }, {}},
        {"only a full non-root volume",
         [](Snapshot& s) { s.disk.volumes = {volume("/Volumes/Stick", 100, 1, false)}; },
         {}},
        {"first root volume decides",
         [](Snapshot& s) {
             // Free space is 1%, 50% and 1%. The first isn't a root volume and the third comes
             // after the first root, so the 50% counts.
             s.disk.volumes = {volume("/Volumes/Stick", 100, 1, false), volume("/", 100, 50, true),
                               volume("/other", 100, 1, true)};
         },
         {}},
        // Battery.
        {"health 79.6",
         [](Snapshot& s) {
             // Below 80 and therefore reported, although it is rounded up to 80% in the sentence.
             s.battery.present = true;
             s.battery.health = 79.6;
             s.battery.cycleCount = 812;
         },
         {"Battery health is 80% with 812 cycles."}},
        {"health 80",
         [](Snapshot& s) {
             s.battery.present = true;
             s.battery.health = 80;
             s.battery.cycleCount = 812;
         },
         {}},
        {"worn battery not present", [](Snapshot& s) { s.battery.health = 50; }, {}},
        // CPU-heavy apps.
        {"app at 80", [](Snapshot& s) { s.apps = {app("Busy", 80)}; }, {}},
        {"app at 80.4",
         [](Snapshot& s) { s.apps = {app("Busy", 80.4)}; },
         {"Busy is using 80% CPU."}},
        {"four apps, three named, highest first",
         [](Snapshot& s) {
             // D is above the limit too, but at most three apps are named and it has the lowest
             // figure.
             s.apps = {app("D", 85), app("C", 90), app("A", 150), app("B", 120)};
         },
         {"A is using 150% CPU.", "B is using 120% CPU.", "C is using 90% CPU."}},
        {"equal totals keep snapshot order",
         [](Snapshot& s) {
             // The two apps at 90 stay in the order of the snapshot, so the sort must be stable.
             s.apps = {app("Second", 90), app("First", 95), app("Third", 90)};
         },
         {"First is using 95% CPU.", "Second is using 90% CPU.", "Third is using 90% CPU."}},
        {"per-Mac CPU",
         [](Snapshot& s) {
             // Shown per machine: 200 / 10 = 20% and 95 / 10 = 9.5%. The limit of 80 still applies
             // to the undivided figures, or neither app would be named.
             Fmt::cpuPerMac = true;
             Fmt::logicalCores = 10;
             s.apps = {app("Wide", 200), app("Narrow", 95)};
         },
         {"Wide is using 20% CPU.", "Narrow is using 9.5% CPU."}},
        // Memory-heavy apps.
        {"app above 30% of memory",
         [](Snapshot& s) {
             // 5 of 16 GB is 31.25%.
             s.memory.total = 16'000'000'000;
             s.apps = {app("Big", 0, 5'000'000'000)};
         },
         {"Big is using 5.0 GB of memory."}},
        {"app at exactly 30% of memory",
         [](Snapshot& s) {
             s.memory.total = 16'000'000'000;
             s.apps = {app("Big", 0, 4'800'000'000)};
         },
         {}},
        {"app one byte above 30% of memory",
         [](Snapshot& s) {
             // The extra byte is enough to be named, but is lost in the rounded text.
             s.memory.total = 16'000'000'000;
             s.apps = {app("Big", 0, 4'800'000'001)};
         },
         {"Big is using 4.8 GB of memory."}},
        {"exactly 30% of a small total",
         [](Snapshot& s) {
             // 3 of 10 bytes is exactly 30% and stays silent; 4 is 40%.
             s.memory.total = 10;
             s.apps = {app("Three", 0, 3), app("Four", 0, 4)};
         },
         {"Four is using 4 B of memory."}},
        {"three big apps, two named",
         [](Snapshot& s) {
             // Shares of 31%, 33% and 32%. Two apps are named here, against three for CPU, so M1
             // drops out.
             s.memory.total = 10'000'000'000;
             s.apps = {app("M1", 0, 3'100'000'000), app("M3", 0, 3'300'000'000),
                       app("M2", 0, 3'200'000'000)};
         },
         {"M3 is using 3.3 GB of memory.", "M2 is using 3.2 GB of memory."}},
    };
    for (const auto& c : cases) {
        Snapshot s;
        c.edit(s);
        EXPECT_EQ(Diagnosis::problems(s), c.expected) << c.what;
        // GoogleTest calls this just once, after the whole table. Without the call here,
        // Fahrenheit or per-Mac CPU would carry over into the next cases.
        TearDown();
    }
}

TEST_F(DiagnosisTest, RulesComeInTheirFixedOrder) {
    Snapshot s;
    s.memory.pressureLevel = 2;
    // Serves the last rule: Hog's 4 GB is 40% of it.
    s.memory.total = 10'000'000'000;
    s.cpu.total = 99;
    s.sensors.hottest = 100;
    s.sensors.hottestName = "GPU";
    s.disk.volumes = {volume("/", 1'000'000'000'000, 1'000'000'000, true)};
    s.battery.present = true;
    s.battery.health = 60;
    s.battery.cycleCount = 1500;
    // One app over both limits gives two separate sentences, with CPU before memory.
    s.apps = {app("Hog", 250, 4'000'000'000)};
    const Sentences expected = {
        "Memory pressure is elevated; swap is 0 B.",
        "CPU is busy at 99%.",
        "The Mac is running hot (100°C at GPU).",
        "Startup disk is almost full (1.0 GB free).",
        "Battery health is 60% with 1500 cycles.",
        "Hog is using 250% CPU.",
        "Hog is using 4.0 GB of memory.",
    };
    EXPECT_EQ(Diagnosis::problems(s), expected);
}

}  // namespace
}  // namespace velko
