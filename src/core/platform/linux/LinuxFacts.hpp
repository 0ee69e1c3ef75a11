#pragma once
// Parsers behind the Linux platform facts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velko::platform::linux {

// The UID_MIN setting of login.defs ("UID_MIN  1000"); nothing when it is absent or
// not a number. The last setting wins, as for the tools that read the file.
std::optional<uint32_t> parseUidMin(std::string_view loginDefs);

}  // namespace velko::platform::linux
