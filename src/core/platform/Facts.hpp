#pragma once
// Facts of the operating system that the logic must not hard-code: which executable
// locations belong to the OS itself, and the first ordinary user id.

#include <cstdint>
#include <string>
#include <vector>

namespace velko::platform {

class Facts {
public:
    virtual ~Facts() = default;
    // Path prefixes (each ending in "/") under which the OS keeps its own executables.
    virtual std::vector<std::string> systemExecutablePrefixes() = 0;
    // The lowest user id given to people; ids below it belong to the system.
    virtual uint32_t firstUserId() = 0;
};

}  // namespace velko::platform
