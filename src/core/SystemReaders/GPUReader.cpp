/*
 * Turns the accelerator services of the registry into one GPU snapshot and a per-process GPU load.
 * Each card's statistics become a device entry, and the busiest card also fills the snapshot's own
 * fields. Process load needs two reads: a read adds up the accumulated GPU time of each pid,
 * compares it with the totals the previous read left in lastGPUTime_, and then replaces them. A
 * pid seen for the first time therefore has no figure yet.
 */
#include <algorithm>
#include <charconv>

#include "SystemReaders/IOKitUtil.hpp"
#include "platform/System.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {
namespace {

// A missing key and a value that is not an integer, a floating-point number included, both count
// as 0.
double integerPercent(const nlohmann::json& stats, const char* key) {
    auto it = stats.find(key);
    if (it == stats.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                    : static_cast<double>(it->get<int64_t>());
}

// Nothing, rather than 0, for a missing or non-integer value, so the caller can go on to a second
// key.
std::optional<uint64_t> unsignedInteger(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->is_number_unsigned() ? it->get<uint64_t>()
                                    : static_cast<uint64_t>(it->get<int64_t>());
}

// An empty array passes too, so a client with no usage entries still registers its pid with a
// total of 0.
bool isListOfDictionaries(const nlohmann::json& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_object(); });
}

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// For example "pid 512, name" gives the piece "pid 512", then "512", then 512. A leading comma
// yields an empty piece, which is skipped, so ",pid 7" gives 7.
std::optional<int32_t> GPUReader::creatorPid(std::string_view creator) {
    // The first non-empty comma-separated piece, "pid " taken out.
    std::string_view first;
    while (!creator.empty()) {
        size_t comma = creator.find(',');
        std::string_view piece = creator.substr(0, comma);
        if (!piece.empty()) {
            first = piece;
            break;
        }
        if (comma == std::string_view::npos) break;
        creator.remove_prefix(comma + 1);
    }
    std::string text(first);
    for (size_t at; (at = text.find("pid ")) != std::string::npos;) text.erase(at, 4);
    std::string_view digits = trimmed(text);
    // std::from_chars does not accept a leading plus sign, so it is taken off here.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int32_t pid = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole text has to be a number that fits: "12ab", an empty text and a value beyond
    // int32_t all give nothing.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        return std::nullopt;
    return pid;
}

GPUStats GPUReader::read() {
    const Instant now = platform::system().clock->now();
    GPUStats s;
    std::map<int32_t, uint64_t> working;

    for (const auto& entry : IOKitUtil::entries("IOAccelerator")) {
        auto props = IOKitUtil::properties(entry.properties);
        // Skipping the entry also skips its children, so their GPU time is not counted.
        if (!props) continue;
        // Each card's name, load and memory stay together.
        GPUStats card;
        if (auto it = props->find("model"); it != props->end() && it->is_string())
            card.name = it->get<std::string>();
        if (auto it = props->find("gpu-core-count"); it != props->end() && it->is_number_integer())
            card.cores = it->get<int64_t>();
        if (auto it = props->find("PerformanceStatistics"); it != props->end() && it->is_object()) {
            card.utilization = integerPercent(*it, "Device Utilization %");
            card.renderer = integerPercent(*it, "Renderer Utilization %");
            card.tiler = integerPercent(*it, "Tiler Utilization %");
            // The second spelling of the key is used when the first is absent; a first value of 0
            // stands.
            card.memoryUsed = unsignedInteger(*it, "In use system memory")
                                  .value_or(unsignedInteger(*it, "inUseSystemMemory").value_or(0));
        }
        s.devices.push_back(std::move(card));
        for (const auto& child : entry.children) {
            auto cp = IOKitUtil::properties(child);
            if (!cp) continue;
            auto creator = cp->find("IOUserClientCreator");
            auto usage = cp->find("AppUsage");
            if (creator == cp->end() || !creator->is_string() || usage == cp->end() ||
                !isListOfDictionaries(*usage))
                continue;
            auto pid = creatorPid(creator->get<std::string>());
            if (!pid) continue;
            // The entry starts at 0 when the pid is new. A process with several clients, on one
            // card or on several, gets the sum of them all.
            uint64_t& total = working[*pid];
            for (const auto& u : *usage)
                total += unsignedInteger(u, "accumulatedGPUTime").value_or(0);
        }
    }
    // The snapshot's GPU is the busiest card; among equally busy cards the last one read.
    const GPUStats* busiest = nullptr;
    // The pointer into the device list stays valid because no device is added after this loop.
    for (const auto& card : s.devices)
        if (!busiest || card.utilization >= busiest->utilization) busiest = &card;
    if (busiest) {
        s.name = busiest->name;
        s.utilization = busiest->utilization;
        s.renderer = busiest->renderer;
        s.tiler = busiest->tiler;
        s.memoryUsed = busiest->memoryUsed;
        s.cores = busiest->cores;
    }

    std::map<int32_t, std::pair<uint64_t, Instant>> newLast;
    std::map<int32_t, double> newPerProcess;
    // Only pids met in this read are carried over. A process that is absent for one read starts
    // again without a figure.
    for (const auto& [pid, t] : working) {
        newLast[pid] = {t, now};
        auto old = lastGPUTime_.find(pid);
        if (old == lastGPUTime_.end()) continue;
        auto [t0, d0] = old->second;
        // The time comes from the wall clock, which can be set back, and a pid's sum can fall when
        // one of its clients goes away. Without a positive interval and a total that has not
        // shrunk, the process gets no figure for this read. Otherwise the total is taken as
        // nanoseconds: 500,000,000 more over 2 seconds is 5e8 / 2e9 * 100 = 25 percent. Sums over
        // several clients can pass 100 and are capped there.
        double dt = now - d0;
        if (dt > 0 && t >= t0)
            newPerProcess[pid] = std::min(static_cast<double>(t - t0) / (dt * 1e9) * 100, 100.0);
    }
    lastGPUTime_ = std::move(newLast);
    perProcess_ = std::move(newPerProcess);

    // A card without a core count leaves 0 here, and the system-wide value stands in for it.
    if (s.cores == 0)
        if (auto c = Sysctl::integer("hw.gpu.core_count")) s.cores = *c;
    return s;
}

}  // namespace velko
