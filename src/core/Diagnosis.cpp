/*
 * Turns one system snapshot into plain sentences about what is wrong, or an empty list when no
 * threshold is crossed. Machine-wide checks come first in a fixed order, followed by the heaviest
 * apps by CPU and then by memory. Nothing is kept between calls.
 */
#include "velko/Diagnosis.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "velko/Format.hpp"

namespace velko::Diagnosis {

namespace {

// memory > 0.3 × total, decided exactly so that an app at exactly 30% is not named.
bool aboveThreeTenths(uint64_t memory, uint64_t total) {
    const uint64_t q = total / 10;
    const uint64_t r = total % 10;  // 0.3 × total = 3q + 3r/10
    // Guards the unsigned subtraction below, which would wrap round for a smaller memory.
    if (memory < 3 * q) return false;
    const uint64_t over = memory - 3 * q;
    // 3r/10 is at most 2.7, so an excess of 3 or more settles it, and 10 * over is computed for
    // tiny values only and cannot overflow. With total 16, q is 1 and r is 6: memory 4 gives 10 >
    // 18, false; memory 5 gives 20 > 18, true.
    return over > 2 || 10 * over > 3 * r;
}

// The apps by `key`, highest first; equal keys keep their order in the snapshot.
template <typename Key>
std::vector<std::pair<Key, const AppGroup*>> highestFirst(const std::vector<AppGroup>& apps,
                                                          Key (AppGroup::*key)() const) {
    // The pointers refer into apps, so the result must not outlive that vector.
    std::vector<std::pair<Key, const AppGroup*>> order;
    order.reserve(apps.size());
    for (const auto& a : apps) order.emplace_back((a.*key)(), &a);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return order;
}

}  // namespace

std::vector<std::string> problems(const Snapshot& s) {
    std::vector<std::string> out;

    const auto& mem = s.memory;
    if (mem.pressureLevel >= 4) {
        out.push_back("Memory is critically low (" + Fmt::percent(mem.usedPercent(), 0) +
                      " used, swap " + Fmt::bytes(mem.swapUsed, 1) + ").");
    } else if (mem.pressureLevel >= 2) {
        out.push_back("Memory pressure is elevated; swap is " + Fmt::bytes(mem.swapUsed, 1) + ".");
    }

    if (s.cpu.total > 85) out.push_back("CPU is busy at " + Fmt::percent(s.cpu.total, 0) + ".");

    if (s.sensors.hottest > 95)
        out.push_back("The Mac is running hot (" + Fmt::temp(s.sensors.hottest) + " at " +
                      s.sensors.hottestName + ").");

    // The total > 0 test must precede the division. Exactly 8% free is not reported.
    if (auto root = s.disk.root();
        root && root->total > 0 &&
        static_cast<double>(root->free) / static_cast<double>(root->total) < 0.08)
        out.push_back("Startup disk is almost full (" + Fmt::bytes(root->free, 1) + " free).");

    if (s.battery.present && s.battery.health < 80)
        out.push_back("Battery health is " + Fmt::percent(s.battery.health, 0) + " with " +
                      std::to_string(s.battery.cycleCount) + " cycles.");

    auto byCpu = highestFirst(s.apps, &AppGroup::cpu);
    // Looks at the top three only; each must still pass 80 by itself.
    for (size_t i = 0; i < byCpu.size() && i < 3; ++i) {
        const auto& [total, app] = byCpu[i];
        if (total > 80) out.push_back(app->name + " is using " + Fmt::cpu(total) + " CPU.");
    }

    auto byMemory = highestFirst(s.apps, &AppGroup::memory);
    for (size_t i = 0; i < byMemory.size() && i < 2; ++i) {
        const auto& [used, app] = byMemory[i];
        if (aboveThreeTenths(used, mem.total))
            out.push_back(app->name + " is using " + Fmt::bytes(used, 1) + " of memory.");
    }
    return out;
}

}  // namespace velko::Diagnosis
