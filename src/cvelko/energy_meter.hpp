#pragma once
// Average power between two reads of the machine's energy counters.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cvelko/velko.h"
#include "energy_channels.hpp"

namespace cvelko {

// One reading of every followed counter, as the source that took it
// understands it.
struct EnergyReading {
    std::vector<std::optional<std::uint64_t>> counters;
    std::vector<double> gpuBusyPercent;
    double at = 0;  // when it was taken, seconds on the meter's clock
};

class EnergySource {
public:
    virtual ~EnergySource() = default;
    // Chooses the counters to follow; false when there are none.
    virtual bool subscribe() = 0;
    // One reading of the followed counters; nullopt when none can be read.
    virtual std::optional<EnergyReading> sample() = 0;
    // The channels between two readings; nullopt when they cannot be compared.
    virtual std::optional<std::vector<EnergyChannel>> difference(const EnergyReading& from,
                                                                 const EnergyReading& to) = 0;
};

// Keeps the subscription and the previous reading. Not thread-safe: one
// reader at a time.
class EnergyMeter {
public:
    EnergyMeter(std::unique_ptr<EnergySource> source, std::function<double()> now);

    int open();
    PowerSample read();

private:
    std::unique_ptr<EnergySource> source_;
    std::function<double()> now_;
    bool subscribed_ = false;
    std::optional<EnergyReading> last_;
    double lastTime_ = 0;
};

// Seconds since 1970 from the wall clock, to the microsecond.
double wallClockSeconds();

// Drops the process-wide subscription so the next call starts over.
void powerReset();

}  // namespace cvelko
