/*
 * Turns two cumulative counters into per-second rates by comparing each call with the one before;
 * a first call, a clock that has not advanced or a counter that fell gives 0.
 */
#include "velko/NetDiskReaders.hpp"

namespace velko {

std::pair<double, double> CounterRates::update(uint64_t first, uint64_t second, Instant now) {
    std::pair<double, double> rates{0, 0};
    if (last_ && now - *last_ > 0) {
        const double dt = now - *last_;
        rates.first = first < first_ ? 0 : static_cast<double>(first - first_) / dt;
        rates.second = second < second_ ? 0 : static_cast<double>(second - second_) / dt;
    }
    first_ = first;
    second_ = second;
    last_ = now;
    return rates;
}

}  // namespace velko
