#pragma once
// The process table: process ids, executable paths, BSD-style records, resource counters, argument areas, working directories, and the user database.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
};

}  // namespace velko::platform
