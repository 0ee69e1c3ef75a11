#pragma once
// Power sources: the providing source (AC or battery) and battery health as the system reports them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class PowerSources {
public:
    virtual ~PowerSources() = default;
};

}  // namespace velko::platform
