#pragma once
// Mounted volumes: mount point, name, capacity, free space, removable and internal flags.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Volumes {
public:
    virtual ~Volumes() = default;
};

}  // namespace velko::platform
