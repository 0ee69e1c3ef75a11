#pragma once
// The process-wide SMC connection and the one call every SMC function makes.

#include <memory>

#include "smc_record.hpp"
#include "smc_transport.hpp"

namespace cvelko {

// The open connection, opening it first if needed; null when there is no SMC
// (a failed open is retried on the next call).
std::shared_ptr<SmcTransport> smcConnection();

// Drops the connection so the next call opens one with the current settings.
void smcReset();

// One driver call: -1 when there is no connection or the exchange fails, -2
// when the answer's result byte is not 0, else 0 with `output` filled.
int smc_call(const SmcRecord& input, SmcRecord& output);

}  // namespace cvelko
