#pragma once
// The clock: wall-clock "now" and a monotonic reading for measuring intervals.

#include "velko/Instant.hpp"

namespace velko::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970 (wall clock).
    virtual Instant now() = 0;
    // Seconds from an arbitrary fixed origin; never goes backwards.
    virtual double monotonic() = 0;
};

}  // namespace velko::platform
