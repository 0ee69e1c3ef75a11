#include "FanControl.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "Log.hpp"
#include "velko/Models.hpp"
#include "velko/SystemReaders.hpp"

namespace velko::helper {

namespace {

constexpr double unknownMaximum = 6000;  // rpm, when a fan does not tell its maximum
constexpr int modeAttempts = 20;
constexpr double modeRetryWait = 0.25;
constexpr double tooHot = 105;  // °C: fans back to the system

// The platform's name for whoever runs the fans when the helper does not.
std::string fanOwner() { return SensorReader::fanOwner(); }
constexpr double hot = 95;     // °C: manual fans to full speed
constexpr int mostFans = 255;  // the fan count is one byte

Instant now() { return currentInstant(); }

// "F0Md", "F1Tg", …
std::string fanKey(int index, const char* suffix) { return "F" + std::to_string(index) + suffix; }

// The SMC reads only the first four characters of a key: anything else would name
// a different key (fan 10's mode would land on "F10M").
bool isKey(const std::string& key) { return key.size() == 4; }

}  // namespace

FanControl::FanControl(std::shared_ptr<Smc> smc, Log log)
    : smc_(std::move(smc)), log_(log ? std::move(log) : Log(&helper::log)), lastHeartbeat_(now()) {}

std::optional<double> FanControl::readNumber(const std::string& key) {
    if (!isKey(key)) return std::nullopt;
    return smc_->number(key);
}

int FanControl::fanCount() {
    const double n = readNumber("FNum").value_or(0);
    if (!(n > 0)) return 0;
    return static_cast<int>(std::min<double>(n, mostFans));
}

bool FanControl::writeNumber(const std::string& key, double value) {
    if (!isKey(key)) return false;
    const auto current = smc_->read(key);
    if (!current) return false;
    if (std::isnan(value) || current->size == 0) return false;
    const std::string type(current->type, ::strnlen(current->type, 4));
    std::vector<uint8_t> buffer(std::min<uint32_t>(current->size, sizeof(current->bytes)), 0);

    if (type == "flt ") {
        const float f = static_cast<float>(value);
        if (std::isinf(f) && !std::isinf(value)) return false;
        const auto bits = std::bit_cast<uint32_t>(f);
        for (size_t i = 0; i < std::min<size_t>(buffer.size(), 4); ++i)
            buffer[i] = static_cast<uint8_t>(bits >> (8 * i));  // little-endian
    } else if (type == "fpe2" || type == "ui16") {
        const double v = std::max(value, 0.0) * (type == "fpe2" ? 4 : 1);
        if (buffer.size() < 2 || v >= 65536) return false;
        const auto n = static_cast<uint16_t>(v);
        buffer[0] = static_cast<uint8_t>(n >> 8);
        buffer[1] = static_cast<uint8_t>(n & 0xFF);
    } else if (type == "ui8 " || type == "flag") {
        buffer[0] = static_cast<uint8_t>(std::min(std::max(value, 0.0), 255.0));
    } else {
        return false;
    }
    return smc_->write(key, buffer) == 0;
}

std::optional<std::string> FanControl::set(int index, double rpm) {
    std::lock_guard guard(lock_);
    lastHeartbeat_ = now();  // a set is a sign of life too
    if (stopped_) return couldNotSetSpeed;

    const double count = readNumber("FNum").value_or(0);
    if (index < 0 || index >= count) return noSuchFan;

    const double lowest = readNumber(fanKey(index, "Mn")).value_or(0);
    const double highest = readNumber(fanKey(index, "Mx")).value_or(unknownMaximum);
    const double target = std::max(lowest, std::min(rpm, highest));

    if (smc_->read("Ftst")) writeNumber("Ftst", 1);

    // The SMC may refuse the switch for a few seconds after the system last touched
    // the fan.
    const std::string mode = fanKey(index, "Md");
    bool switched = false;
    for (int attempt = 1; attempt <= modeAttempts; ++attempt) {
        if (writeNumber(mode, 1)) {
            switched = true;
            break;
        }
        if (attempt < modeAttempts) smc_->sleep(modeRetryWait);
    }
    if (!switched && readNumber(mode) != 1.0) return refusedManual;

    if (!writeNumber(fanKey(index, "Tg"), target)) return couldNotSetSpeed;
    manual_[index] = target;
    handBack_.erase(index);
    return std::nullopt;
}

bool FanControl::setAutoLocked(int index, bool known) {
    const bool back = writeNumber(fanKey(index, "Md"), 0);
    // A fan the SMC did not take back may stay at its fixed speed: keep trying, for
    // a fan that is there (one with no mode key of its own can never be written).
    known = known || manual_.count(index) || handBack_.count(index);
    manual_.erase(index);
    if (back || !known || !isKey(fanKey(index, "Md")))
        handBack_.erase(index);
    else
        handBack_.insert(index);
    if (manual_.empty() && handBack_.empty() && smc_->read("Ftst")) writeNumber("Ftst", 0);
    return back;
}

bool FanControl::setAuto(int index) { return setAuto(index, false); }

bool FanControl::setAuto(int index, bool known) {
    std::lock_guard guard(lock_);
    lastHeartbeat_ = now();
    return setAutoLocked(index, known);
}

bool FanControl::allAuto() {
    // The count may be unreadable (the SMC busy, descriptors short): the fans known
    // to be manual are handed back all the same.
    std::set<int> fans;
    for (int i = 0, count = fanCount(); i < count; ++i) fans.insert(i);
    {
        std::lock_guard guard(lock_);
        for (const auto& [index, target] : manual_) fans.insert(index);
        fans.insert(handBack_.begin(), handBack_.end());
    }
    bool all = true;
    for (int i : fans) all = setAuto(i, true) && all;  // each takes the lock in turn
    return all;
}

void FanControl::stop() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    // A refused hand-back is tried a few more times before the helper goes.
    for (int attempt = 0; !allAuto() && attempt < 10; ++attempt) smc_->sleep(0.1);
}

std::set<int> FanControl::handingBack() const {
    std::lock_guard guard(lock_);
    return handBack_;
}

void FanControl::retryHandBacks() {
    std::vector<int> failed;
    {
        std::lock_guard guard(lock_);
        if (handBack_.empty()) return;
        const std::set<int> pending = handBack_;
        for (int index : pending)
            if (!setAutoLocked(index, true)) failed.push_back(index);
        if (failed.empty()) {
            lastHandBackLog_.reset();
            return;
        }
        const Instant t = now();
        if (lastHandBackLog_ && t - *lastHandBackLog_ < handBackLogInterval) return;
        lastHandBackLog_ = t;
    }
    std::string list;
    for (int index : failed) list += (list.empty() ? "" : ", ") + std::to_string(index);
    log_(std::string(failed.size() == 1 ? "couldn't give fan " : "couldn't give fans ") + list +
         " back to automatic control; trying again");
}

void FanControl::heartbeat() {
    std::lock_guard guard(lock_);
    lastHeartbeat_ = now();
}

std::map<int, double> FanControl::manual() const {
    std::lock_guard guard(lock_);
    return manual_;
}

Instant FanControl::lastHeartbeat() const {
    std::lock_guard guard(lock_);
    return lastHeartbeat_;
}

RunLoop::TimerId FanControl::watchdog(RunLoop& loop, std::shared_ptr<SensorReader> sensors,
                                      double interval) {
    return loop.schedule(interval, [weak = weak_from_this(), sensors] {
        const auto self = weak.lock();
        if (!self) return;
        self->watchdogTick([&] { return sensors ? sensors->read().hottest : 0.0; });
    });
}

void FanControl::watchdogTick(const std::function<double()>& hottest) {
    retryHandBacks();
    bool watching;
    double elapsed;
    {
        std::lock_guard guard(lock_);
        watching = !manual_.empty();
        elapsed = now() - lastHeartbeat_;
    }
    if (!watching) return;  // automatic fans need no watching

    if (elapsed > heartbeatTimeout) {
        log_("app stopped checking in; fans back to " + fanOwner());
        allAuto();
        return;
    }

    const double temperature = hottest();
    if (temperature > tooHot) {
        log_("very hot (" + shortestDecimal(temperature) + "); fans back to " + fanOwner());
        allAuto();
    } else if (temperature > hot) {
        const int count = fanCount();
        for (int i = 0; i < count; ++i)
            set(i, readNumber(fanKey(i, "Mx")).value_or(unknownMaximum));
    }
}

std::string FanControl::shortestDecimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    std::string text(buffer, result.ptr);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace velko::helper
