/*
 * Swaps the clock area of the shared system for a fixed one inside a scope, checks that the
 * process area keeps its object meanwhile, and then that leaving the scope restores the very clock
 * pointer held before it.
 */
#include <gtest/gtest.h>

#include "platform/System.hpp"

namespace velko::platform {
namespace {

class FixedClock final : public Clock {
public:
    explicit FixedClock(Instant at) : at_(at) {}
    Instant now() override { return at_; }
    double monotonic() override { return at_; }

private:
    Instant at_;
};

TEST(ScopedSystem, ReplacesAnAreaAndPutsThePreviousBack) {
    auto before = system().clock;
    auto processes = system().processes;
    ASSERT_NE(before, nullptr);
    {
        ScopedSystem fake{[](System& s) { s.clock = std::make_shared<FixedClock>(42.5); }};
        EXPECT_EQ(system().clock->now(), 42.5);
        EXPECT_EQ(system().processes, processes);
    }
    EXPECT_EQ(system().clock, before);
    EXPECT_GT(system().clock->now(), 1.7e9);
}

}  // namespace
}  // namespace velko::platform
