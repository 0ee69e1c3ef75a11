#pragma once
// Where driver records go: the SMC driver of the machine, or a stand-in.

#include "smc_record.hpp"

namespace cvelko {

class SmcTransport {
public:
    virtual ~SmcTransport() = default;
    // Sends one record and receives the answer. 0 when the exchange itself
    // worked (the SMC's verdict is in the answer's result byte), -1 when it
    // failed. Safe to call from several threads at once.
    virtual int exchange(const RecordBytes& input, RecordBytes& output) = 0;
};

}  // namespace cvelko
