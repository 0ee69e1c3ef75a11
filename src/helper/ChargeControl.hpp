#pragma once
// Holding the battery at a chosen charge through the SMC's charge- and
// adapter-inhibit keys, with the settings kept in a file across restarts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ChargePolicy.hpp"
#include "RunLoop.hpp"
#include "Smc.hpp"
#include "velko/Charge.hpp"
#include "velko/Models.hpp"

namespace velko::helper {

class ChargeControl : public std::enable_shared_from_this<ChargeControl> {
public:
    // Which charge-inhibit key the machine has.
    enum class ChargeKey { chte, legacy, none };
    // Which adapter-inhibit key the machine has.
    enum class AdapterKey { chie, ch0i, none };
    using BatterySource = std::function<BatteryStats()>;

    static constexpr double policyInterval = 10.0;
    // Below this charge the battery always charges, whatever the settings.
    static constexpr int safetyFloor = helper::safetyFloor;

    // Probes the machine's keys and loads the settings from `file` (the defaults
    // when it is missing or does not decode). `battery` defaults to the system's
    // battery reader.
    ChargeControl(std::string file, std::shared_ptr<Smc> smc, BatterySource battery = {});

    // Evaluates the policy once (decideCharge) and carries it out; with `force` every
    // key is written, otherwise only those whose state must change.
    void apply(bool force);
    // New settings, clamped to their ranges, saved, then applied with force.
    void update(ChargeConfig config);
    // Applies with force now, then every `interval` seconds without force from a
    // timer on `loop` that holds this controller weakly.
    RunLoop::TimerId start(RunLoop& loop, double interval = policyInterval);
    // Charging and the adapter back to the system, for the helper's exit: the policy
    // writes nothing afterwards and no save starts, so a request still in flight
    // cannot hold charging again (or leave a half-written file) behind it. A save in
    // progress is waited for, up to `saveWait` seconds.
    void restore();
    static constexpr double saveWait = 3.0;
    // Charging, the adapter and the light back to the system, the policy carrying on
    // (at start, after an abnormal exit left them held).
    void release();
    // Removes the temporary files a save interrupted by a kill left beside `file`
    // ("charge.json.XXXXXX"). Done when the controller is created.
    static void removeStaleTemporaries(const std::string& file);
    // Write this machine's inhibit keys and record the result in the state.
    void setCharging(bool on);
    void setAdapter(bool on);

    // The settings and the status, copied together.
    std::pair<ChargeConfig, ChargeState> current() const;

    ChargeKey chargeKey() const { return chargeKey_; }
    AdapterKey adapterKey() const { return adapterKey_; }
    bool hasLight() const { return hasLight_; }
    // Whether the battery's firmware keeps charge thresholds ("CHLM": end, start).
    bool hasLimits() const { return hasLimits_; }
    std::optional<uint8_t> lastLight() const;

    // The settings stored in `file` as they are (no clamping); nothing when the file
    // is missing or does not decode.
    static std::optional<ChargeConfig> load(const std::string& file);
    // Replaces `file` atomically: a temporary file in the same folder, flushed to
    // disk, then renamed over it. False when any step fails; the old file stays.
    static bool save(const std::string& file, const ChargeConfig& config);

private:
    bool write(const std::string& key, const std::vector<uint8_t>& bytes);
    void applyLocked(bool force);
    void setChargingLocked(bool on);
    void setAdapterLocked(bool on);
    void setLightLocked(uint8_t value);
    void setLimitsLocked(const std::vector<uint8_t>& wanted, bool force);
    ChargeKeys keys() const;

    std::string file_;
    std::shared_ptr<Smc> smc_;
    void releaseLocked();

    mutable std::timed_mutex lock_;  // guards the fields below and every SMC sequence
    BatterySource battery_;
    ChargeConfig config_;
    ChargeState state_;
    std::optional<uint8_t> lastLight_;
    ChargeKey chargeKey_ = ChargeKey::none;
    AdapterKey adapterKey_ = AdapterKey::none;
    bool hasLight_ = false;
    bool hasLimits_ = false;
    std::optional<std::vector<uint8_t>> lastLimits_;
    std::atomic<bool> restored_{false};
};

}  // namespace velko::helper
