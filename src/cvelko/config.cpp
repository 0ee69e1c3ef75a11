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
std::string configuredState;
void (*configuredLog)(const char*) = nullptr;

}  // namespace

std::string sysRoot() {
    std::lock_guard guard(lock);
    return configuredSysRoot;
}

std::string smcEmulatorPath() {
    std::lock_guard guard(lock);
    return configuredEmulator;
}

std::string stateFolder() {
    std::lock_guard guard(lock);
    return configuredState;
}

void logLine(const std::string& message) {
    void (*log)(const char*);
    {
        std::lock_guard guard(lock);
        log = configuredLog;
    }
    if (log) log(message.c_str());
}

}  // namespace cvelko

extern "C" int velko_configure(const char* sysRoot, const char* smcEmulator) {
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

extern "C" int velko_configure_state(const char* folder, void (*log)(const char* message)) {
    {
        std::lock_guard guard(cvelko::lock);
        cvelko::configuredState = folder ? folder : "";
        cvelko::configuredLog = log;
    }
    cvelko::smcReset();
    return 0;
}
