#pragma once
// Manual fan speeds through the SMC, and the watchdog that hands fans back to the
// system when the app stops checking in or the machine runs very hot.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "RunLoop.hpp"
#include "Smc.hpp"
#include "velko/Instant.hpp"

namespace velko {
class SensorReader;
}

namespace velko::helper {

class FanControl : public std::enable_shared_from_this<FanControl> {
public:
    using Log = std::function<void(std::string_view)>;

    // Messages of `set`.
    static constexpr const char* noSuchFan = "No such fan";
    static constexpr const char* refusedManual = "The Mac refused manual fan control";
    static constexpr const char* couldNotSetSpeed = "Couldn't set the fan speed";

    static constexpr double watchdogInterval = 2.0;
    // Seconds without a sign of life after which manual fans go back to the system.
    static constexpr double heartbeatTimeout = 15.0;

    // Every fan starts automatic; the last heartbeat is now. `log` receives the
    // watchdog's messages (the helper's log by default).
    explicit FanControl(std::shared_ptr<Smc> smc, Log log = {});

    // Fan `index` under manual control at `rpm`, clamped to the fan's limits.
    // Nothing on success, else one of the messages above. May wait about five
    // seconds while the SMC refuses the switch to manual.
    std::optional<std::string> set(int index, double rpm);
    // Fan `index` back to automatic control. A fan whose mode could not be written is
    // kept for the watchdog, which tries again every tick until the write succeeds.
    // True when the fan is back.
    bool setAuto(int index);
    // Every fan back to automatic control, one at a time: every fan the machine
    // counts, and any fan still manual or waiting to be handed back. True when all
    // are back.
    bool allAuto();
    // The app showed it is alive.
    void heartbeat();
    // For the helper's exit: every fan back to automatic, and no fan is put under
    // manual control afterwards (a request still in flight gets "Couldn't set the
    // fan speed"), so the helper never leaves a fan at a fixed speed behind it.
    void stop();

    // Starts the watchdog: a tick every `interval` seconds on `loop`, reading
    // `sensors`. The timer holds this controller weakly.
    RunLoop::TimerId watchdog(RunLoop& loop, std::shared_ptr<SensorReader> sensors,
                              double interval = watchdogInterval);
    // One watchdog tick: fans whose hand-back failed are tried again (a failure is
    // logged at most once a minute), then the heartbeat and temperature rules.
    // `hottest` gives the hottest temperature in °C and is only asked when a manual
    // fan is still being watched.
    void watchdogTick(const std::function<double()>& hottest);
    // Seconds between two logs of a hand-back that keeps failing.
    static constexpr double handBackLogInterval = 60.0;

    // Writes `value` into `key` in the key's own encoding ("flt ", "fpe2", "ui8 ",
    // "flag", "ui16"); false when the key cannot be read, has another type, or the
    // value does not fit.
    bool writeNumber(const std::string& key, double value);

    std::map<int, double> manual() const;
    // Fans whose hand-back to automatic control has not succeeded yet.
    std::set<int> handingBack() const;
    Instant lastHeartbeat() const;

    // The shortest decimal text that reads back as the same double, always with a
    // fraction or exponent: 106 → "106.0", 105.5 → "105.5".
    static std::string shortestDecimal(double value);

private:
    std::optional<double> readNumber(const std::string& key);
    int fanCount();
    // `known`: the fan is one of the machine's, so a failed hand-back is tried again.
    bool setAuto(int index, bool known);
    bool setAutoLocked(int index, bool known);
    void retryHandBacks();

    std::shared_ptr<Smc> smc_;
    Log log_;
    mutable std::mutex lock_;  // guards the two fields below and every SMC sequence
    std::map<int, double> manual_;
    std::set<int> handBack_;  // mode writes that failed, tried again every tick
    std::optional<Instant> lastHandBackLog_;
    Instant lastHeartbeat_;
    bool stopped_ = false;
};

}  // namespace velko::helper
