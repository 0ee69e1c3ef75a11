/*
 * Words a snapshot as text for people. Each line function takes one part of the snapshot, builds
 * its phrases and joins them, and statusSummary sets those lines beside their labels and leaves
 * the alignment to table. The functions keep no state and read nothing but their arguments, so the
 * same snapshot gives the same text. A phrase that does not apply is left empty, and joining drops
 * it.
 */
#include "StatusText.hpp"

#include <algorithm>

#include "TextOutput.hpp"
#include "velko/Diagnosis.hpp"
#include "velko/Format.hpp"

namespace velko::cli {
namespace {

// Empty parts are skipped together with their separator, so callers can pass "" for a figure they
// lack: "a", "", "b" with ", " gives "a, b".
std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

}  // namespace

std::string cpuLine(const CPUStats& c) {
    std::string load = "load";
    for (double l : c.loadAverage) load += " " + decimal(l, 2);
    std::string cores = Fmt::number(c.coreCount) + (c.coreCount == 1 ? " core" : " cores");
    // The split is shown only when both kinds of core are counted, so 8 performance and 2
    // efficiency cores add " (8P + 2E)", while a machine with one kind shows just the total.
    if (c.performanceCores > 0 && c.efficiencyCores > 0)
        cores +=
            " (" + Fmt::number(c.performanceCores) + "P + " + Fmt::number(c.efficiencyCores) + "E)";
    return join({Fmt::percent(c.total), "user " + Fmt::percent(c.user),
                 "system " + Fmt::percent(c.system), load, cores, c.brand},
                ", ");
}

std::string memoryLine(const MemoryStats& m) {
    std::string swap = "swap " + Fmt::bytes(m.swapUsed);
    // With no swap total the line shows the used figure alone instead of "of" a zero size.
    if (m.swapTotal > 0) swap += " of " + Fmt::bytes(m.swapTotal);
    return join({Fmt::bytes(m.used) + " of " + Fmt::bytes(m.total) + " used (" +
                     Fmt::percent(m.usedPercent()) + ")",
                 "app " + Fmt::bytes(m.app), "wired " + Fmt::bytes(m.wired),
                 "compressed " + Fmt::bytes(m.compressed), swap, "pressure " + m.pressureLabel()},
                ", ");
}

std::string gpuLine(const GPUStats& g) {
    if (g.devices.empty()) return "none";
    auto card = [](const GPUStats& c) {
        return join({Fmt::percent(c.utilization), c.name, "memory " + Fmt::bytes(c.memoryUsed)},
                    ", ");
    };
    // A single card is worded from the outer stats, not from its entry in the device list. With
    // several, each entry is worded on its own and "; " parts the cards, since commas already part
    // the figures within one.
    if (g.devices.size() == 1) return card(g);
    std::vector<std::string> cards;
    for (const auto& c : g.devices) cards.push_back(card(c));
    return join(cards, "; ");
}

std::string diskLine(const DiskStats& d) {
    std::string root = "no startup volume";
    if (auto r = d.root())
        root = r->path + " " + Fmt::bytes(r->free) + " free of " + Fmt::bytes(r->total);
    return join({"read " + Fmt::rate(d.readBps), "write " + Fmt::rate(d.writeBps), root}, ", ");
}

std::string networkLine(const NetworkStats& n) {
    std::string where = "no network interface";
    if (!n.interface.empty()) {
        where = n.interfaceName.empty() ? n.interface : n.interfaceName;
        // The interface's own identifier is added in brackets only when a different readable name
        // was shown first, so the same word never appears twice.
        if (!n.interfaceName.empty() && n.interfaceName != n.interface)
            where += " (" + n.interface + ")";
        if (!n.address.empty()) where += " " + n.address;
    }
    return join({where, "down " + Fmt::rate(n.downBps), "up " + Fmt::rate(n.upBps)}, ", ");
}

std::string heatLine(const SensorStats& s) {
    if (s.sensors.empty()) return "no temperature sensors";
    // A figure only for a part that has a sensor: no CPU sensor is no "CPU 0°C".
    auto has = [&](const char* category) {
        return std::any_of(s.sensors.begin(), s.sensors.end(),
                           [&](const SensorReading& r) { return r.category == category; });
    };
    std::string hottest = "hottest " + Fmt::temp(s.hottest);
    if (!s.hottestName.empty()) hottest += " (" + s.hottestName + ")";
    // The CPU and GPU figures depend on a sensor of that category being listed, but the hottest
    // reading is given whenever there is any sensor at all.
    return join({has("CPU") ? "CPU " + Fmt::temp(s.cpuTemp) : "",
                 has("GPU") ? "GPU " + Fmt::temp(s.gpuTemp) : "", hottest},
                ", ");
}

std::string fansLine(const SensorStats& s) {
    if (s.fans.empty()) return "none";
    std::vector<std::string> fans;
    for (const auto& f : s.fans)
        fans.push_back((f.name.empty() ? "Fan " + Fmt::number(f.index) : f.name) + " " +
                       Fmt::rpm(f.rpm) + " (max " + Fmt::rpm(f.maxRPM) +
                       (f.manual ? ", manual)" : ")"));
    return join(fans, ", ");
}

std::string powerLine(const PowerStats& p) {
    if (!p.valid) return "not available";
    return join({"CPU " + Fmt::watts(p.cpuW), "GPU " + Fmt::watts(p.gpuW),
                 "ANE " + Fmt::watts(p.aneW), "DRAM " + Fmt::watts(p.dramW)},
                ", ");
}

std::string batteryLine(const BatteryStats& b) {
    if (!b.present) return "none";
    if (!b.capacityKnown) return "charge unknown";
    // Charging is tested first, because a charging battery would otherwise be worded as merely
    // plugged in.
    std::string state = b.isCharging ? "charging" : (b.isPluggedIn ? "plugged in" : "on battery");
    std::string remaining;
    // Plugged in without charging there is no time to tell, so the phrase stays empty and is
    // dropped. Otherwise the same field is read as time to full or time remaining, depending on
    // whether it charges.
    if (!b.isPluggedIn || b.isCharging)
        remaining = Fmt::minutes(static_cast<int>(b.timeRemaining)) +
                    (b.isCharging ? " to full" : " remaining");
    return join(
        {Fmt::percent(b.percent, 0), state, remaining, "health " + Fmt::percent(b.health, 0),
         Fmt::number(b.cycleCount) + (b.cycleCount == 1 ? " cycle" : " cycles"),
         Fmt::watts(b.powerW)},
        ", ");
}

std::string statusSummary(const Snapshot& s) {
    const auto problems = Diagnosis::problems(s);
    std::vector<std::vector<std::string>> rows{
        {"CPU", cpuLine(s.cpu)},
        {"Memory", memoryLine(s.memory)},
        {"GPU", gpuLine(s.gpu)},
        {"Disk", diskLine(s.disk)},
        {"Network", networkLine(s.network)},
        {"Heat", heatLine(s.sensors)},
        {"Fans", fansLine(s.sensors)},
        {"Power", powerLine(s.power)},
        {"Battery", batteryLine(s.battery)},
        {"Processes", Fmt::number(s.processCount) + " in " +
                          Fmt::number(static_cast<int64_t>(s.apps.size())) + " apps, " +
                          Fmt::number(s.threadCount) + " threads"},
        {"Problems", problems.empty() ? "none" : problems.front()},
    };
    // Starts at 1 because the first problem already stands beside the label. Three problems give
    // the labelled row and two more with an empty first cell, which keeps the texts in one column.
    // With none, the loop does not run.
    for (size_t i = 1; i < problems.size(); ++i) rows.push_back({"", problems[i]});
    return table(rows, {});
}

std::string recordingLine(int64_t samples, const Snapshot& s) {
    // Read and write rates are added into one disk figure, while the network keeps its two
    // directions apart.
    return Fmt::number(samples) + (samples == 1 ? " sample" : " samples") + " \u00b7 CPU " +
           Fmt::percent(s.cpu.total) + " \u00b7 memory " + Fmt::bytes(s.memory.used) +
           " \u00b7 disk " + Fmt::rate(s.disk.readBps + s.disk.writeBps) + " \u00b7 \u2193 " +
           Fmt::rate(s.network.downBps) + " \u2191 " + Fmt::rate(s.network.upBps);
}

}  // namespace velko::cli
