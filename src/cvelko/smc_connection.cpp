#include "smc_connection.hpp"

#include <mutex>

#include "config.hpp"
#include "smc_emulator.hpp"

namespace cvelko {
namespace {

std::mutex connectionLock;
std::shared_ptr<SmcTransport> connection;

// Linux has no SMC driver: without an emulator file there is nothing to open,
// exactly as on a Mac whose registry has no AppleSMC service.
std::shared_ptr<SmcTransport> openTransport() {
    const std::string emulator = smcEmulatorPath();
    if (emulator.empty()) return nullptr;
    return openSmcEmulator(emulator);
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
