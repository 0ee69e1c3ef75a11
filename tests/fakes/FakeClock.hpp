#pragma once
// A clock the test moves by hand.

#include <atomic>

#include "platform/Clock.hpp"

namespace velko::fakes {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(platform::Instant start = 1'700'000'000.0) : now_(start) {}
    platform::Instant now() override { return now_.load(); }
    double monotonic() override { return now_.load(); }
    void set(platform::Instant t) { now_ = t; }
    void advance(double seconds) { now_ = now_.load() + seconds; }
    // The thread's CPU time moves on by `cpuStep` at every reading, so whatever is
    // measured between two readings cost that much.
    double threadCpu() override { return cpu_ = cpu_.load() + cpuStep.load(); }
    std::atomic<double> cpuStep{0};

private:
    std::atomic<double> now_;
    std::atomic<double> cpu_{0};
};

}  // namespace velko::fakes
