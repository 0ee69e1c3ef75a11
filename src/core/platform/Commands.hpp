#pragma once
// Running external programs: an executable with arguments and environment, its output, exit status and a time-out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Commands {
public:
    virtual ~Commands() = default;
};

}  // namespace velko::platform
