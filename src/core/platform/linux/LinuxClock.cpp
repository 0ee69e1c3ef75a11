#include <time.h>

#include <chrono>

#include "platform/linux/LinuxSystem.hpp"

namespace velko::platform::linux {
namespace {

class LinuxClock final : public Clock {
public:
    Instant now() override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    double monotonic() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    double threadCpu() override {
        timespec t{};
        if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
};

}  // namespace

std::shared_ptr<Clock> makeClock() { return std::make_shared<LinuxClock>(); }

}  // namespace velko::platform::linux
