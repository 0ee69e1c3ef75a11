#include "ChargeControl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "FileText.hpp"
#include "velko/Json.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::helper {

namespace {

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ChargeControl::ChargeControl(std::string file, std::shared_ptr<Smc> smc, BatterySource battery)
    : file_(std::move(file)), smc_(std::move(smc)), battery_(std::move(battery)) {
    if (!battery_)
        battery_ = [reader = std::make_shared<BatteryReader>()] { return reader->read(); };

    if (smc_->read("CHTE"))
        chargeKey_ = ChargeKey::chte;
    else if (smc_->read("CH0B"))
        chargeKey_ = ChargeKey::legacy;
    if (smc_->read("CHIE"))
        adapterKey_ = AdapterKey::chie;
    else if (smc_->read("CH0I"))
        adapterKey_ = AdapterKey::ch0i;
    hasLight_ = smc_->read("ACLC").has_value();
    hasLimits_ = smc_->read("CHLM").has_value();

    removeStaleTemporaries(file_);
    if (auto stored = load(file_)) config_ = *stored;
    // Firmware thresholds alone hold the limit too, only less exactly.
    state_.supported = chargeKey_ != ChargeKey::none || hasLimits_;
    state_.canDischarge = adapterKey_ != AdapterKey::none;
}

std::optional<ChargeConfig> ChargeControl::load(const std::string& file) {
    const auto contents = toolbox::readFile(file);
    if (!contents) return std::nullopt;
    const auto doc = json::parseBounded(*contents);
    if (!doc) return std::nullopt;
    return json::decode<ChargeConfig>(*doc);
}

void ChargeControl::removeStaleTemporaries(const std::string& file) {
    namespace fs = std::filesystem;
    const fs::path path(file);
    const std::string prefix = path.filename().string() + ".";
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkostemp's six characters after the settings file's own name.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const bool generated =
            std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        std::error_code kind;
        if (generated && it->is_regular_file(kind)) fs::remove(it->path(), kind);
    }
}

bool ChargeControl::save(const std::string& file, const ChargeConfig& config) {
    std::string data;
    try {
        data = nlohmann::json(config).dump();
    } catch (...) {
        return false;
    }
    // In the same folder, so that the rename replaces the file in one step.
    std::string temp = file + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself survives a power cut once the folder is on disk too.
    auto folder = std::filesystem::path(file).parent_path();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool ChargeControl::write(const std::string& key, const std::vector<uint8_t>& bytes) {
    const auto current = smc_->read(key);
    if (!current || current->size == 0) return false;
    std::vector<uint8_t> buffer(std::min<uint32_t>(current->size, sizeof(current->bytes)), 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
    return smc_->write(key, buffer) == 0;
}

void ChargeControl::setChargingLocked(bool on) {
    const uint8_t bit = on ? 0 : 1;
    switch (chargeKey_) {
        case ChargeKey::chte:
            write("CHTE", {bit, 0, 0, 0});
            break;
        case ChargeKey::legacy:
            write("CH0B", {static_cast<uint8_t>(2 * bit)});
            write("CH0C", {static_cast<uint8_t>(2 * bit)});
            break;
        case ChargeKey::none:
            return;
    }
    state_.chargingPaused = bit != 0;  // what was meant, even if a write failed
}

void ChargeControl::setAdapterLocked(bool on) {
    const uint8_t bit = on ? 0 : 1;
    switch (adapterKey_) {
        case AdapterKey::chie:
            write("CHIE", {static_cast<uint8_t>(on ? 0 : 8)});
            break;
        case AdapterKey::ch0i:
            write("CH0I", {bit});
            break;
        case AdapterKey::none:
            return;
    }
    state_.adapterOff = bit != 0;
}

void ChargeControl::setLightLocked(uint8_t value) {
    if (lastLight_ == value) return;
    if (write("ACLC", {value})) lastLight_ = value;
}

void ChargeControl::setLimitsLocked(const std::vector<uint8_t>& wanted, bool force) {
    if (!force && lastLimits_ == wanted) return;
    if (write("CHLM", wanted)) lastLimits_ = wanted;
}

void ChargeControl::setCharging(bool on) {
    std::lock_guard guard(lock_);
    setChargingLocked(on);
}

void ChargeControl::setAdapter(bool on) {
    std::lock_guard guard(lock_);
    setAdapterLocked(on);
}

void ChargeControl::apply(bool force) {
    std::lock_guard guard(lock_);
    applyLocked(force);
}

ChargeKeys ChargeControl::keys() const {
    return {chargeKey_ != ChargeKey::none, adapterKey_ != AdapterKey::none, hasLight_, hasLimits_};
}

void ChargeControl::applyLocked(bool force) {
    if (restored_) return;  // the helper is on its way out
    const ChargeKeys machine = keys();
    const BatteryStats battery = canHoldCharge(machine) ? battery_() : BatteryStats{};
    const ChargePlan plan = decideCharge(battery, config_, state_, machine, force);

    if (plan.limits) setLimitsLocked(*plan.limits, force);
    if (plan.topUpDone) {
        config_.topUp = false;
        save(file_, config_);
    }
    if (plan.charging) setChargingLocked(*plan.charging);
    if (plan.adapter) setAdapterLocked(*plan.adapter);
    if (plan.light) setLightLocked(*plan.light);
    if (plan.status) state_.status = *plan.status;
}

void ChargeControl::update(ChargeConfig config) {
    {
        std::lock_guard guard(lock_);
        if (restored_) return;  // the helper is on its way out: no save may start now
        config.limit = std::clamp(config.limit, 50, 100);
        config.sailing = std::clamp(config.sailing, 1, 20);
        config_ = config;
        save(file_, config_);
    }
    apply(true);
}

RunLoop::TimerId ChargeControl::start(RunLoop& loop, double interval) {
    apply(true);
    return loop.schedule(interval, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->apply(false);
    });
}

void ChargeControl::restore() {
    restored_ = true;
    std::unique_lock guard(lock_, std::chrono::duration<double>(saveWait));
    if (guard.owns_lock()) {
        setChargingLocked(true);
        setAdapterLocked(true);
        if (hasLight_ && lastLight_ && *lastLight_ != lightSystem) setLightLocked(lightSystem);
        if (hasLimits_) write("CHLM", {0, 0});  // the battery's own thresholds back
        return;
    }
    // A save that hangs (a stuck disk) must not keep charging held after the helper
    // is gone: the keys are written without the recorded state.
    switch (chargeKey_) {
        case ChargeKey::chte:
            write("CHTE", {0, 0, 0, 0});
            break;
        case ChargeKey::legacy:
            write("CH0B", {0});
            write("CH0C", {0});
            break;
        case ChargeKey::none:
            break;
    }
    if (adapterKey_ == AdapterKey::chie) write("CHIE", {0});
    if (adapterKey_ == AdapterKey::ch0i) write("CH0I", {0});
    if (hasLight_) write("ACLC", {lightSystem});
    if (hasLimits_) write("CHLM", {0, 0});
}

void ChargeControl::release() {
    std::lock_guard guard(lock_);
    releaseLocked();
}

void ChargeControl::releaseLocked() {
    setChargingLocked(true);
    setAdapterLocked(true);
    // The light is written whatever was last recorded: a killed helper may have left
    // it showing the held state.
    if (hasLight_ && write("ACLC", {lightSystem})) lastLight_ = lightSystem;
    if (hasLimits_) write("CHLM", {0, 0});  // the battery's own thresholds back
}

std::pair<ChargeConfig, ChargeState> ChargeControl::current() const {
    std::lock_guard guard(lock_);
    return {config_, state_};
}

std::optional<uint8_t> ChargeControl::lastLight() const {
    std::lock_guard guard(lock_);
    return lastLight_;
}

}  // namespace velko::helper
