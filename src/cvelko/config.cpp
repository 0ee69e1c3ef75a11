#include "config.hpp"

#include <mutex>

#include "cvelko/velko.h"
#include "energy_meter.hpp"
#include "smc_connection.hpp"

namespace cvelko {
namespace {

std::mutex lock;
std::string configuredSysRoot = "/sys";
std::string configuredEmulator;

}  // namespace

std::string sysRoot() {
    std::lock_guard guard(lock);
    return configuredSysRoot;
}

std::string smcEmulatorPath() {
    std::lock_guard guard(lock);
    return configuredEmulator;
}

}  // namespace cvelko

extern "C" int velko_configure(const char *sysRoot, const char *smcEmulator) {
    {
        std::lock_guard guard(cvelko::lock);
        cvelko::configuredSysRoot = sysRoot && *sysRoot ? sysRoot : "/sys";
        cvelko::configuredEmulator = smcEmulator ? smcEmulator : "";
    }
    // Whatever was opened under the previous settings no longer applies.
    cvelko::smcReset();
    cvelko::powerReset();
    return 0;
}
