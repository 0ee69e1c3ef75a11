#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velko {

// A double's whole part as a 64-bit integer: NaN is 0, and a value beyond the integers
// is held at their end (converting it directly would be undefined).
inline int64_t saturatingInt64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (x <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

}  // namespace velko
