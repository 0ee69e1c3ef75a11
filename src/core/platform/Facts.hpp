#pragma once
// Facts of the operating system that the logic must not hard-code: which executable locations belong to the OS itself, and the first ordinary user id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class Facts {
public:
    virtual ~Facts() = default;
};

}  // namespace velko::platform
