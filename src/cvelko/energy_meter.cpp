#include "energy_meter.hpp"

#include <sys/time.h>

#include <mutex>

#include "config.hpp"
#include "rapl_source.hpp"

namespace cvelko {

// Readings closer together than this would divide by a tiny interval.
constexpr double kMinimumInterval = 0.05;

EnergyMeter::EnergyMeter(std::unique_ptr<EnergySource> source, std::function<double()> now)
    : source_(std::move(source)), now_(std::move(now)) {}

int EnergyMeter::open() {
    if (subscribed_) return 0;
    if (!source_->subscribe()) return -1;
    subscribed_ = true;
    last_ = source_->sample();
    lastTime_ = now_();
    if (last_) last_->at = lastTime_;
    return 0;
}

PowerSample EnergyMeter::read() {
    const PowerSample none{};
    if (!subscribed_ && open() != 0) return none;
    auto sample = source_->sample();
    const double now = now_();
    if (!sample) return none;
    sample->at = now;
    if (!last_ || now - lastTime_ <= kMinimumInterval) {
        last_ = std::move(sample);
        lastTime_ = now;
        return none;
    }
    const double dt = now - lastTime_;
    auto channels = source_->difference(*last_, *sample);
    last_ = std::move(sample);
    lastTime_ = now;
    if (!channels) return none;
    return sumEnergyChannels(*channels, dt);
}

double wallClockSeconds() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

namespace {

std::mutex meterLock;
std::unique_ptr<EnergyMeter> meter;

EnergyMeter& processMeter() {
    if (!meter)
        meter = std::make_unique<EnergyMeter>(std::make_unique<RaplSource>(sysRoot()),
                                              wallClockSeconds);
    return *meter;
}

}  // namespace

void powerReset() {
    std::lock_guard guard(meterLock);
    meter.reset();
}

}  // namespace cvelko

extern "C" int32_t velko_power_open(void) {
    std::lock_guard guard(cvelko::meterLock);
    return cvelko::processMeter().open();
}

extern "C" PowerSample velko_power_read(void) {
    std::lock_guard guard(cvelko::meterLock);
    return cvelko::processMeter().read();
}
