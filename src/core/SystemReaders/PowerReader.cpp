/*
 * Opens the power counters once and turns each sample into watts. The helper callback is
 * registered before the open call, so it is already in place should opening need it.
 */
#include <string>
#include <vector>

#include "cvelko/velko.h"
#include "velko/HelperClient.hpp"
#include "velko/SystemReaders.hpp"

namespace velko {

namespace {

// Counters closed to this process are read by the helper, which runs as root.
void helperCounters(const char* const* zones, uint64_t* values, int32_t* known, int32_t count) {
    std::vector<std::string> names(zones, zones + count);
    const auto counters = HelperClient::energyCounters(names);
    for (int32_t i = 0; i < count; ++i) {
        auto it = counters.find(names[static_cast<size_t>(i)]);
        // An unknown counter leaves its slot in values untouched, so the known flag has to be
        // checked first.
        known[i] = it != counters.end() ? 1 : 0;
        if (it != counters.end()) values[i] = it->second;
    }
}

bool openCounters() {
    velko_power_set_counter_reader(helperCounters);
    return velko_power_open() == 0;
}

}  // namespace

PowerReader::PowerReader() : ok_(openCounters()) {}

PowerStats PowerReader::read() {
    // Cleared first, so a failed read leaves an interval of 0 and not the one of an earlier
    // sample.
    interval_ = 0;
    if (!ok_) return PowerStats{};
    PowerSample sample = velko_power_read();
    if (sample.valid != 1) return PowerStats{};
    interval_ = sample.seconds;
    PowerStats s;
    s.cpuW = sample.cpu / 1000;
    s.gpuW = sample.gpu / 1000;
    s.aneW = sample.ane / 1000;
    s.dramW = sample.dram / 1000;
    s.valid = true;
    return s;
}

}  // namespace velko
