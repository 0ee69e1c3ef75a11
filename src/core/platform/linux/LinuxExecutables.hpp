#pragma once
// Parsers of the Linux executables backend, public for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::platform::linux {

// The machine named by an ELF header ("x86_64", "arm64", …); nothing when `header`
// is not the start of an ELF file or names a machine without a common name.
std::optional<std::string> elfMachine(std::string_view header);

// The interpreter of one binfmt_misc registration ("enabled", "interpreter PATH", …);
// nothing when the entry is disabled or names none.
std::optional<std::string> binfmtInterpreter(std::string_view entry);

// Peak resident set ("VmHWM", bytes) of a /proc/PID/status text; nothing without it.
std::optional<uint64_t> peakResident(std::string_view status);
// Major faults (field 12) of a /proc/PID/stat text; nothing when malformed.
std::optional<uint64_t> majorFaults(std::string_view stat);

// Whether a device-tree "compatible" list (NUL-separated) names an Apple platform.
bool appleCompatible(std::string_view compatible);

}  // namespace velko::platform::linux
