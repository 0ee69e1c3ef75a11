#pragma once
// Code signatures of executables: signing team, flags, entitlements, certificate summary, validity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko/Instant.hpp"

namespace velko::platform {

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
};

}  // namespace velko::platform
