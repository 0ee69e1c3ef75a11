/*
 * Computes per-core and overall CPU load from the kernel's running tick counters. The constructor
 * reads the brand and the performance levels once; each read() subtracts the ticks saved by the
 * previous call, labels and sorts the cores by kind, and stores the new ticks for the next call.
 * The load therefore covers the time between two reads of the same CPUReader.
 */
#include <algorithm>
#include <cctype>

#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

// Sort order for the core list; anything other than the two named kinds ranks in the middle, with
// performance.
int kindRank(const std::string& kind) {
    if (kind == "super") return 0;
    if (kind == "efficiency") return 2;
    return 1;
}

// A counter that went backwards (a wrapped 32-bit tick count, a CPU that was
// replaced by hot-plugging) gives no time rather than an enormous one.
double delta(uint64_t now, uint64_t before) {
    return now >= before ? static_cast<double>(now - before) : 0.0;
}

}  // namespace

// Matches part of the name regardless of case, so "Efficiency" gives "efficiency"; a name that
// fits neither test counts as performance.
std::string CPUReader::kind(std::string_view levelName) {
    std::string lower(levelName);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("super") != std::string::npos) return "super";
    if (lower.find("eff") != std::string::npos) return "efficiency";
    return "performance";
}

CPUReader::CPUReader() {
    brand_ = Sysctl::string("machdep.cpu.brand_string").value_or("Apple Silicon");
    int64_t n = Sysctl::integer("hw.nperflevels").value_or(0);
    for (int64_t i = 0; i < n; ++i) {
        const std::string prefix = "hw.perflevel" + std::to_string(i);
        PerfLevel level;
        level.name =
            Sysctl::string(prefix + ".name").value_or(i == 0 ? "Performance" : "Efficiency");
        level.count = Sysctl::integer(prefix + ".logicalcpu").value_or(0);
        perfLevels_.push_back(std::move(level));
    }
}

CPUStats CPUReader::read() {
    auto& kernel = *platform::system().kernel;
    CPUStats s;
    s.brand = brand_;
    auto ticks = kernel.cpuTicks();
    // Leaving here keeps previous_ as it was, so the next successful read covers the longer
    // interval.
    if (!ticks || ticks->empty()) return s;

    // The kernel numbers the slowest cores first, so the levels are laid out from the last.
    std::vector<std::string> kinds;
    // With level 0 holding 8 performance cores and level 1 holding 4 efficiency cores, indexes 0
    // to 3 become efficiency and 4 to 11 performance.
    for (auto level = perfLevels_.rbegin(); level != perfLevels_.rend(); ++level) {
        std::string k = kind(level->name);
        for (int64_t i = 0; i < level->count; ++i) kinds.push_back(k);
    }
    for (const auto& level : perfLevels_) {
        std::string k = kind(level.name);
        if (k == "super")
            s.superCores += level.count;
        else if (k == "efficiency")
            s.efficiencyCores += level.count;
        else
            s.performanceCores += level.count;
    }

    double U = 0, S = 0, A = 0;
    for (size_t j = 0; j < ticks->size(); ++j) {
        const auto& t = (*ticks)[j];
        // A core without a saved sample is measured from zero, so the first read gives the average
        // over all ticks counted so far.
        const Ticks p = j < previous_.size() ? previous_[j] : Ticks{};
        double du = delta(t.user, p.user), ds = delta(t.system, p.system),
               di = delta(t.idle, p.idle), dn = delta(t.nice, p.nice);
        // Nice time counts as user time. Deltas of 25 user, 5 nice, 10 system and 60 idle give 40
        // busy out of 100, a load of 40.
        double u = du + dn;
        double busy = u + ds;
        double all = busy + di;
        CoreLoad core;
        core.index = static_cast<int64_t>(j);
        core.kind = j < kinds.size() ? kinds[j] : "performance";
        core.load = all > 0 ? busy / all * 100 : 0;
        s.cores.push_back(std::move(core));
        U += u;
        S += ds;
        A += all;
    }
    // Must follow the loop, which still needs the old sample.
    previous_.clear();
    for (const auto& t : *ticks) previous_.push_back({t.user, t.system, t.idle, t.nice});

    if (A > 0) {
        s.user = U / A * 100;
        s.system = S / A * 100;
    }
    s.total = s.user + s.system;
    // Sorting comes after the kinds are assigned by position; index keeps each core's kernel
    // number.
    std::stable_sort(s.cores.begin(), s.cores.end(), [](const CoreLoad& a, const CoreLoad& b) {
        int ra = kindRank(a.kind), rb = kindRank(b.kind);
        return ra != rb ? ra < rb : a.index < b.index;
    });
    if (auto load = kernel.loadAverage()) s.loadAverage = {(*load)[0], (*load)[1], (*load)[2]};
    // The boot time is kept between calls and fetched again after bootReads reads, or on each read
    // while it is not positive.
    if (boot_ <= 0 || ++bootAge_ >= bootReads) {
        boot_ = Sysctl::bootTime();
        bootAge_ = 0;
    }
    s.uptime = platform::system().clock->now() - boot_;
    s.coreCount = static_cast<int64_t>(ticks->size());
    return s;
}

}  // namespace velko
