#pragma once

namespace velko {

// Start-up of the two programs: turns VELKO_PROC_ROOT, VELKO_SYS_ROOT and
// VELKO_SMC_EMULATOR into the platform backend's roots and the hardware layer's
// configuration. The library itself never reads these variables.
void configureFromEnvironment();

}  // namespace velko
