#include "config.hpp"

#include <mutex>

#include "cvelko/velko.h"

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
    std::lock_guard guard(cvelko::lock);
    if (sysRoot) cvelko::configuredSysRoot = sysRoot;
    if (smcEmulator) cvelko::configuredEmulator = smcEmulator;
    return 0;
}
