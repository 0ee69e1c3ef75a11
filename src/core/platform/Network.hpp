#pragma once
// Network configuration and counters: interfaces with their byte counters, the primary interface, its address and display name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Network {
public:
    virtual ~Network() = default;
};

}  // namespace velko::platform
