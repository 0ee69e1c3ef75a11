#pragma once
// Request handling of the helper: a pure function of the request, what the peer may
// ask and the controllers, so it can be tested without sockets.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Access.hpp"
#include "NetCounters.hpp"

namespace velko::helper {

class FanControl;
class ChargeControl;

// The controllers behind the fan and charge commands. A duty that is not there
// leaves its commands unknown.
struct Duties {
    std::shared_ptr<FanControl> fans;       // "fan", "fanAuto", "heartbeat"
    std::shared_ptr<ChargeControl> charge;  // "charge", "chargeSet"
    // "netUsage": the kernel's network counters, or why they are not running.
    std::shared_ptr<const NetCountersStart> net;
};

// The helper's version number, answered to "ping".
inline constexpr int helperVersion = 2;
// Most pids looked at in one "usage" request.
inline constexpr size_t maxUsagePids = 5000;

class Dispatcher {
public:
    explicit Dispatcher(Duties duties);

    // The reply to `request` from a peer with `clearance`. Never throws.
    nlohmann::json handle(const nlohmann::json& request, Clearance clearance) const;

    // Whether `cmd` changes the machine (fans, charging, the watchdog's heartbeat),
    // which only root and the helper's group may ask.
    static bool changesMachine(const std::string& cmd);

private:
    nlohmann::json dispatch(const nlohmann::json& request, Clearance clearance) const;

    Duties duties_;
};

// {"ok": false, "error": message}
nlohmann::json failure(const std::string& message);

// The "usage" reply: counters of the listed processes, in request order.
nlohmann::json usageReply(const nlohmann::json& request);

}  // namespace velko::helper
