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

private:
    std::atomic<double> now_;
};

}  // namespace velko::fakes
