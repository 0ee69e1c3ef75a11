#include "velko/Charge.hpp"

#include "velko/Json.hpp"
#include "velko/RecordFields.hpp"

namespace velko {

VELKO_RECORD(ChargeConfig, VELKO_KEY(enabled), VELKO_KEY(limit), VELKO_KEY(sailing),
             VELKO_KEY(heatProtection), VELKO_KEY(heatCelsius), VELKO_KEY(discharge),
             VELKO_KEY(topUp), VELKO_KEY(magsafeLight))
VELKO_RECORD(ChargeState, VELKO_KEY(supported), VELKO_KEY(canDischarge), VELKO_KEY(chargingPaused),
             VELKO_KEY(adapterOff), VELKO_KEY(status))

}  // namespace velko
