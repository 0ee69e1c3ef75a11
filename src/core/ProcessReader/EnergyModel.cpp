#include "velko/EnergyModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velko {
namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// Joules to whole nanojoules; nothing for a share that is not a positive number.
uint64_t nanojoules(double joules) {
    if (!(joules > 0)) return 0;
    const double nj = std::round(joules * 1e9);
    return nj >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(nj);
}

bool usable(double joules) { return std::isfinite(joules) && joules > 0; }

}  // namespace

void EnergyModel::measured(const TickEnergy& energy, int64_t logicalCpus) {
    logicalCpus_ = logicalCpus;
    if (!energy.valid) return;
    // A counter that stalled measures nothing; one that went wrong never takes energy away.
    if (usable(energy.cpuJoules)) cpuJoules_ += energy.cpuJoules;
    if (usable(energy.gpuJoules)) gpuJoules_ += energy.gpuJoules;
    measured_ = true;
}

bool EnergyModel::attribute(std::unordered_map<int32_t, RawUsage>& usage,
                            const std::map<int32_t, double>& gpuPercent, Instant now) {
    const bool kernelKeepsEnergy = std::any_of(
        usage.begin(), usage.end(), [](const auto& entry) { return entry.second.energyNj != 0; });
    const double cpuJoules = cpuJoules_, gpuJoules = gpuJoules_;
    const bool measured = measured_;
    cpuJoules_ = gpuJoules_ = 0;
    measured_ = false;
    if (kernelKeepsEnergy) {
        tracks_.clear();
        started_ = false;
        return false;
    }

    const double elapsed = started_ ? now - last_ : 0;
    const bool attributing = started_ && measured && elapsed > 0 && std::isfinite(elapsed);
    started_ = true;
    last_ = now;

    // Each process's CPU time over the tick, and where its figure stood before it.
    struct Step {
        RawUsage* usage;
        Track* track;
        uint64_t cpuNs;
        double gpu;
    };
    std::vector<Step> steps;
    steps.reserve(usage.size());
    double cpuTotal = 0, gpuTotal = 0;
    for (auto& [pid, u] : usage) {
        auto [it, fresh] = tracks_.try_emplace(pid);
        Track& track = it->second;
        uint64_t used = 0;
        if (fresh || u.cpuNs < track.cpuNs) {
            track.energyNj = 0;  // a process the model has not seen before
        } else {
            used = u.cpuNs - track.cpuNs;
        }
        track.cpuNs = u.cpuNs;
        double gpu = 0;
        if (auto g = gpuPercent.find(pid);
            g != gpuPercent.end() && std::isfinite(g->second) && g->second > 0)
            gpu = g->second;
        cpuTotal += static_cast<double>(used);
        gpuTotal += gpu;
        steps.push_back({&u, &track, used, gpu});
    }
    if (tracks_.size() > usage.size())
        std::erase_if(tracks_, [&](const auto& entry) { return !usage.count(entry.first); });

    // Shares of the time the machine had: what no process used (idle) stays unattributed.
    // Should the processes' figures add up to more than that (counters read at slightly
    // different moments), the measured energy is split among them and no more.
    const double cpuCapacity = elapsed * 1e9 * static_cast<double>(logicalCpus_);
    const double cpuDivisor = std::max(cpuTotal, cpuCapacity);
    const double gpuDivisor = std::max(gpuTotal, 100.0);
    const bool cpuShares = attributing && logicalCpus_ > 0 && cpuDivisor > 0;
    for (const Step& step : steps) {
        if (attributing) {
            double joules = 0;
            if (cpuShares) joules += cpuJoules * static_cast<double>(step.cpuNs) / cpuDivisor;
            joules += gpuJoules * step.gpu / gpuDivisor;
            step.track->energyNj = saturatingAdd(step.track->energyNj, nanojoules(joules));
        }
        step.usage->energyNj = step.track->energyNj;
    }
    return true;
}

}  // namespace velko
