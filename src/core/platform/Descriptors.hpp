#pragma once
// Open descriptors of a process: files by path, sockets with their TCP state and endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Descriptors {
public:
    virtual ~Descriptors() = default;
};

}  // namespace velko::platform
