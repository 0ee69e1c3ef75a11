#include "velko/ProgramSetup.hpp"

#include <cstdlib>

#include "cvelko/velko.h"
#include "platform/System.hpp"

namespace velko {

void configureFromEnvironment() {
    platform::HostPaths paths;
    if (const char* proc = std::getenv("VELKO_PROC_ROOT"); proc && *proc) paths.proc = proc;
    if (const char* sys = std::getenv("VELKO_SYS_ROOT"); sys && *sys) paths.sys = sys;
    const char* emulator = std::getenv("VELKO_SMC_EMULATOR");
    if (emulator && !*emulator) emulator = nullptr;
    velko_configure(paths.sys.c_str(), emulator);
    platform::install(platform::makeHostSystem(paths));
}

}  // namespace velko
