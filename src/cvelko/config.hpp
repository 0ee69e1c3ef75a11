#pragma once
// Process-wide settings of the hardware layer, set by velko_configure.

#include <string>

namespace cvelko {

std::string sysRoot();
// Empty when no emulator is configured.
std::string smcEmulatorPath();
// Where the hardware layer keeps what it must put back; empty when not configured.
std::string stateFolder();
// Passes one line to the program's log, when it gave one.
void logLine(const std::string& message);

}  // namespace cvelko
