#pragma once
// Named kernel values (answered by their macOS sysctl names) and host statistics: per-CPU ticks, VM page counts, swap, load average, boot time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Kernel {
public:
    virtual ~Kernel() = default;
};

}  // namespace velko::platform
