#pragma once
// Process-wide settings of the hardware layer, set by velko_configure.

#include <string>

namespace cvelko {

std::string sysRoot();
// Empty when no emulator is configured.
std::string smcEmulatorPath();

}  // namespace cvelko
