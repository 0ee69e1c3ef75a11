#pragma once
// The helper's way to the SMC, and the pauses between its retries, behind one small
// interface: the real one goes through the hardware layer, tests use an in-memory
// machine and do not wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvelko/velko.h"

namespace velko::helper {

class Smc {
public:
    virtual ~Smc() = default;

    // The key's value (type, size and bytes); nothing when it cannot be read.
    virtual std::optional<SMCValue> read(const std::string& key) = 0;
    // Writes exactly `bytes`; the hardware layer's result code (0 success).
    virtual int32_t write(const std::string& key, const std::vector<uint8_t>& bytes) = 0;
    // Blocks the calling thread for `seconds`.
    virtual void sleep(double seconds) = 0;

    // The key as a number; nothing when it cannot be read or its type does not decode.
    std::optional<double> number(const std::string& key);
};

// The machine's SMC through the hardware layer (or its emulator, when configured).
std::shared_ptr<Smc> hardwareSmc();

}  // namespace velko::helper
