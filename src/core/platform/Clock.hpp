#pragma once
// The clock: wall-clock "now" and a monotonic reading for measuring intervals.

namespace velko::platform {

// An instant: seconds since 1970-01-01T00:00:00Z, with sub-second precision. The same
// unit as the library's `velko::Instant`, so the two convert without a cast.
using Instant = double;

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970 (wall clock).
    virtual Instant now() = 0;
    // Seconds from an arbitrary fixed origin; never goes backwards.
    virtual double monotonic() = 0;
    // CPU seconds the calling thread has used so far; 0 where the system does not say.
    virtual double threadCpu() { return 0; }
};

}  // namespace velko::platform
