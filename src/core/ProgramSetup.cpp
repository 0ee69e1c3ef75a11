#include "velko/ProgramSetup.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "cvelko/velko.h"
#include "platform/System.hpp"
#include "velko/HelperClient.hpp"

namespace velko {

void configureFromEnvironment() {
    // The process sampler keeps the files of sampled processes open between ticks, as
    // far as the descriptor limit allows: take the whole of what we may have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 65536));
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    platform::HostPaths paths;
    if (const char* proc = std::getenv("VELKO_PROC_ROOT"); proc && *proc) paths.proc = proc;
    if (const char* sys = std::getenv("VELKO_SYS_ROOT"); sys && *sys) paths.sys = sys;
    const char* emulator = std::getenv("VELKO_SMC_EMULATOR");
    if (emulator && !*emulator) emulator = nullptr;
    velko_configure(paths.sys.c_str(), emulator);
    // The helper the readers ask for what this process may not read itself.
    if (const char* socket = std::getenv("VELKO_HELPER_SOCKET"); socket && *socket)
        HelperClient::setReaderSocket(socket);
    platform::install(platform::makeHostSystem(paths));
}

}  // namespace velko
