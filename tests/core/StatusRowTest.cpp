/*
 * Checks the JSON form of a StatusRow in both directions. The tests start from fullRow(), convert
 * it through nlohmann's implicit conversions, and then look at key names, at exact section text,
 * or at the row read back. Changes made to the row before writing show what is left out or becomes
 * null. Changes made to the document after writing show which damage the reading side must refuse
 * with DecodeError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velko/Json.hpp"
#include "velko/StatusRow.hpp"

using namespace velko;
using Json = nlohmann::json;

namespace {

// Health follows the charge: with a percent it is 97.5, without one both are unknown. The
// remaining figures are the same for any call, so expected texts can rely on 42 minutes and 3
// cycles.
StatusBattery battery(std::optional<double> percent) {
    StatusBattery b;
    b.percent = percent;
    b.health = percent ? std::optional<double>(97.5) : std::nullopt;
    b.charging = true;
    b.pluggedIn = true;
    b.minutesRemaining = 42;
    b.cycles = 3;
    b.powerW = 0;
    return b;
}

// A row with something in every section: two cards, a fan and two batteries, one
// of which reports no capacity.
StatusRow fullRow() {
    StatusRow r;
    r.cpu = {.percent = 12.3,
             .user = 8,
             .system = 4.3,
             .load = {1.5, 1, 0.5},
             .cores = 8,
             .chip = "Ryzen"};
    r.memory = {.used = 5,
                .total = 16,
                .swap = 0,
                .app = 3,
                .wired = 1,
                .compressed = 1,
                .pressure = "Normal"};
    // The list has to exist, even empty, before the two push_back calls below go through the
    // optional. The cards themselves get no list, which is why "one card" has no devices key
    // further down.
    r.gpu = {.percent = 7, .name = "Radeon", .memory = 1024, .devices = std::vector<StatusGpu>{}};
    r.gpu.devices->push_back({.percent = 7, .name = "Radeon", .memory = 1024, .devices = {}});
    r.gpu.devices->push_back({.percent = 0, .name = "Intel", .memory = 0, .devices = {}});
    r.disk = {.readBps = 10.5, .writeBps = 0, .free = 40, .used = 60, .total = 100};
    r.network = {.downBps = 1.5, .upBps = 2, .interface = "Wi-Fi"};
    r.heat = {.cpuC = 55.5, .gpuC = 0, .hottestC = 60, .hottest = "Tctl"};
    r.fans = {{.name = "CPU", .rpm = 2400, .maxRPM = 5800, .manual = true}};
    r.power = {.cpuW = 4, .gpuW = 0.5, .aneW = 0, .dramW = 1.3};
    r.processes = 300;
    r.apps = 40;
    r.problems = {"Memory pressure is high"};
    // The combined battery keeps no name while its two parts get one; the expected keys of
    // "battery" and "one battery" differ in exactly that.
    StatusBattery whole = battery(80);
    StatusBattery first = battery(80);
    first.name = "BAT0";
    StatusBattery second = battery(std::nullopt);
    second.name = "BAT1";
    whole.batteries = std::vector<StatusBattery>{first, second};
    r.battery = whole;
    return r;
}

// nlohmann's default object keeps its keys sorted, so the result is alphabetical whatever order
// the writer used. Expected lists must therefore be alphabetical too.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

using Keys = std::vector<std::string>;

}  // namespace

TEST(StatusRow, EachSectionHasTheDocumentsKeys) {
    const Json doc = fullRow();
    struct Case {
        const char* where;
        Json section;
        Keys keys;
    };
    // The document is const, and indexing a const nlohmann object with a missing key is not
    // allowed, so the sections named here must exist in fullRow(). The second battery is listed
    // because its unknown charge and health must still appear as keys.
    const std::vector<Case> cases = {
        {"root",
         doc,
         {"apps", "battery", "cpu", "disk", "fans", "gpu", "heat", "memory", "network", "power",
          "problems", "processes"}},
        {"cpu", doc["cpu"], {"chip", "cores", "load", "percent", "system", "user"}},
        {"memory",
         doc["memory"],
         {"app", "compressed", "pressure", "swap", "total", "used", "wired"}},
        {"gpu", doc["gpu"], {"devices", "memory", "name", "percent"}},
        {"one card", doc["gpu"]["devices"][1], {"memory", "name", "percent"}},
        {"disk", doc["disk"], {"free", "read_bps", "total", "used", "write_bps"}},
        {"network", doc["network"], {"down_bps", "interface", "up_bps"}},
        {"heat", doc["heat"], {"cpu_c", "gpu_c", "hottest", "hottest_c"}},
        {"fan", doc["fans"][0], {"manual", "max", "name", "rpm"}},
        {"power", doc["power"], {"ane_w", "cpu_w", "dram_w", "gpu_w"}},
        {"battery",
         doc["battery"],
         {"batteries", "charging", "cycles", "health", "minutes_remaining", "percent", "plugged_in",
          "power_w"}},
        {"one battery",
         doc["battery"]["batteries"][0],
         {"charging", "cycles", "health", "minutes_remaining", "name", "percent", "plugged_in",
          "power_w"}},
        {"a battery without capacity",
         doc["battery"]["batteries"][1],
         {"charging", "cycles", "health", "minutes_remaining", "name", "percent", "plugged_in",
          "power_w"}},
    };
    // Whole lists are compared, so an additional key fails the test just as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(keys(c.section), c.keys) << c.where;
}

TEST(StatusRow, AbsentPartsAreLeftOutAndUnknownChargeIsNull) {
    struct Case {
        const char* what;
        std::function<void(StatusRow&)> change;
        std::string expected;  // the section's document, or "absent"
        std::function<Json(const Json&)> section;
    };
    // The first case asks contains() before it indexes, because a const document cannot be asked
    // for a key it lacks. The marker "absent" stands in for the section then.
    const std::vector<Case> cases = {
        {"no battery", [](StatusRow& r) { r.battery.reset(); }, "absent",
         [](const Json& d) { return d.contains("battery") ? d["battery"] : Json("absent"); }},
        // Charge and health unknown stay in the document as null, the other figures as
        // numbers: 0 W is written as a number with a fraction, the counts as whole ones.
        {"capacity unknown",
         [](StatusRow& r) {
             // Both optionals are set by battery(80), so both need a reset. The inner list is
             // emptied rather than reset, and so must be written as [] instead of disappearing.
             r.battery->percent.reset();
             r.battery->health.reset();
             r.battery->batteries = std::vector<StatusBattery>{};
         },
         R"({"batteries":[],"charging":true,"cycles":3,"health":null,"minutes_remaining":42,)"
         R"("percent":null,"plugged_in":true,"power_w":0.0})",
         [](const Json& d) { return d["battery"]; }},
        {"machine without cards", [](StatusRow& r) { r.gpu.devices = std::vector<StatusGpu>{}; },
         R"({"devices":[],"memory":1024,"name":"Radeon","percent":7.0})",
         [](const Json& d) { return d["gpu"]; }},
        {"fan with a damaged reading",
         [](StatusRow& r) {
             // The largest 64-bit integer shows that the value stays an integer: through a double
             // it would come out as 9223372036854775808.
             r.fans = {{.name = "", .rpm = 0, .maxRPM = INT64_MAX, .manual = false}};
         },
         R"([{"manual":false,"max":9223372036854775807,"name":"","rpm":0}])",
         [](const Json& d) { return d["fans"]; }},
    };
    for (const auto& c : cases) {
        StatusRow r = fullRow();
        c.change(r);
        const Json doc = r;
        const Json section = c.section(doc);
        // The marker is a JSON string, and dump() would put quotes around it, so strings are
        // compared by their text and sections by their compact dump.
        EXPECT_EQ(section.is_string() ? section.get<std::string>() : section.dump(), c.expected)
            << c.what;
    }
}

TEST(StatusRow, ReadsBackWhatItWritesAndNothingLess) {
    const StatusRow row = fullRow();
    const Json doc = row;
    // The second battery matters here: its null charge and health must come back as empty
    // optionals for the rows to be equal.
    EXPECT_EQ(doc.get<StatusRow>(), row);
    StatusRow noBattery = row;
    noBattery.battery.reset();
    // A missing battery section is a valid document, unlike a key missing inside a section.
    EXPECT_EQ(Json(noBattery).get<StatusRow>(), noBattery);

    // A null charge is "unknown"; a missing one is a damaged document, as is any other
    // key left out or of the wrong type.
    struct Case {
        const char* what;
        std::function<void(Json&)> damage;
    };
    // The health erased from the second battery was null before, so even a key that holds null has
    // to be present.
    const std::vector<Case> cases = {
        {"charge left out", [](Json& d) { d["battery"].erase("percent"); }},
        {"health left out", [](Json& d) { d["battery"]["batteries"][1].erase("health"); }},
        {"charge as text", [](Json& d) { d["battery"]["percent"] = "80"; }},
        {"cores fractional", [](Json& d) { d["cpu"]["cores"] = 8.5; }},
        {"apps negative", [](Json& d) { d["apps"] = -1; }},
        {"disk rate left out", [](Json& d) { d["disk"].erase("read_bps"); }},
        {"fan maximum left out", [](Json& d) { d["fans"][0].erase("max"); }},
        {"problems not a list", [](Json& d) { d["problems"] = "none"; }},
    };
    for (const auto& c : cases) {
        // Damage goes into a fresh copy, so a case fails for its own reason and not for one left
        // by an earlier case.
        Json damaged = doc;
        c.damage(damaged);
        EXPECT_THROW((void)damaged.get<StatusRow>(), velko::json::DecodeError) << c.what;
    }
}
