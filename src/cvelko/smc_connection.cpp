#include "smc_connection.hpp"

#include <mutex>

#include "config.hpp"
#include "smc_emulator.hpp"
#include "smc_sysfs.hpp"

namespace cvelko {
namespace {

std::mutex connectionLock;
std::shared_ptr<SmcTransport> connection;

// An emulator file when one is configured; else the machine's own fan and charge
// controls when sysfs has any; else nothing, exactly as on a Mac whose registry has
// no AppleSMC service.
std::shared_ptr<SmcTransport> openTransport() {
    const std::string emulator = smcEmulatorPath();
    if (!emulator.empty()) return openSmcEmulator(emulator);
    const std::string root = sysRoot();
    if (!sysfsHasControls(root)) return nullptr;
    return openSysfsSmc(root, stateFolder(), [](const std::string& line) { logLine(line); });
}

}  // namespace

std::shared_ptr<SmcTransport> smcConnection() {
    std::lock_guard guard(connectionLock);
    if (!connection) connection = openTransport();
    return connection;
}

void smcReset() {
    std::lock_guard guard(connectionLock);
    connection.reset();
}

int smc_call(const SmcRecord& input, SmcRecord& output) {
    const auto transport = smcConnection();
    if (!transport) return -1;
    RecordBytes answer{};
    if (transport->exchange(encodeRecord(input), answer) != 0) return -1;
    output = decodeRecord(answer);
    return output.result == 0 ? 0 : -2;
}

}  // namespace cvelko
