// Per-app counters for the exposition: each tick's rates times the tick's length,
// with a bounded set of apps shown on their own per counter.

#include <algorithm>

#include "velko/Serve.hpp"

namespace velko::serve {

double counterValue(const AppTotals& t, AppCounter c) {
    switch (c) {
        case AppCounter::cpuSeconds:
            return t.cpuSeconds;
        case AppCounter::energyJoules:
            return t.energyJoules;
        case AppCounter::diskReadBytes:
            return t.diskReadBytes;
        case AppCounter::diskWrittenBytes:
            return t.diskWrittenBytes;
        case AppCounter::netInBytes:
            return t.netInBytes;
        case AppCounter::netOutBytes:
            return t.netOutBytes;
    }
    return 0;
}

void AppLedger::add(const Snapshot& snapshot, double seconds, double forgetAfter) {
    if (!(seconds > 0)) seconds = 0;
    const Instant now = snapshot.date;
    // What each app adds on this tick, by counter.
    std::vector<std::pair<std::string, double>> increments[6];
    for (const auto& g : snapshot.apps) {
        AppTotals& t = apps_[g.id];
        t.name = g.name;
        t.lastSeen = now;
        t.memory = g.memory();
        const double add[6] = {g.cpu() / 100 * seconds,   g.powerW() * seconds,
                               g.diskReadBps() * seconds, g.diskWriteBps() * seconds,
                               g.netInBps() * seconds,    g.netOutBps() * seconds};
        t.cpuSeconds += add[0];
        t.energyJoules += add[1];
        t.diskReadBytes += add[2];
        t.diskWrittenBytes += add[3];
        t.netInBytes += add[4];
        t.netOutBytes += add[5];
        for (size_t c = 0; c < 6; ++c) increments[c].emplace_back(g.id, add[c]);
    }
    for (auto it = apps_.begin(); it != apps_.end();)
        it = now - it->second.lastSeen > forgetAfter ? apps_.erase(it) : std::next(it);

    for (size_t c = 0; c < 6; ++c) {
        const auto counter = appCounters[c];
        // The top N apps by their total; ties by key, so the choice does not flap.
        std::vector<std::pair<double, const std::string*>> ranked;
        ranked.reserve(apps_.size());
        for (const auto& [key, t] : apps_) ranked.emplace_back(counterValue(t, counter), &key);
        const size_t n = std::min(topN_, ranked.size());
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(n), ranked.end(),
                          [](const auto& a, const auto& b) {
                              return a.first != b.first ? a.first > b.first : *a.second < *b.second;
                          });
        auto& shown = shown_[c];
        shown.clear();
        for (size_t i = 0; i < n; ++i) shown.push_back(*ranked[i].second);
        // "other" gains what the apps not shown used on this tick.
        for (const auto& [key, inc] : increments[c])
            if (std::find(shown.begin(), shown.end(), key) == shown.end()) other_[c] += inc;
    }
}

}  // namespace velko::serve
