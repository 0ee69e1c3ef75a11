/*
 * Runs a real RunLoop on the test's own thread and checks that posted work and signal work execute
 * there, that timers repeat until cancelled, and that a throwing task does not stop it. Each test
 * sets up its work and then blocks in run() until some callback calls quit(). A Deadline on the
 * same loop turns a hang into a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "RunLoop.hpp"

namespace velko::helper {
namespace {

// Ends a loop that a broken test would leave running forever.
struct Deadline {
    // The callback keeps this and the loop by reference, so a Deadline must stay in place until
    // run() has returned.
    explicit Deadline(RunLoop& loop) {
        loop.schedule(10.0, [this, &loop] {
            expired = true;
            loop.quit();
        });
    }
    bool expired = false;
};

TEST(HelperRunLoop, PostedWorkRunsOnTheLoopThread) {
    RunLoop loop;
    Deadline deadline(loop);
    std::thread::id ranOn;
    // The post may land before or after run() begins; the work must run either way.
    std::thread poster([&] {
        loop.post([&] {
            ranOn = std::this_thread::get_id();
            loop.quit();
        });
    });
    loop.run();
    poster.join();
    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(HelperRunLoop, RepeatingTimersFireUntilCancelled) {
    RunLoop loop;
    Deadline deadline(loop);
    int ticks = 0;
    int cancelledTicks = 0;
    const auto cancelled = loop.schedule(0.001, [&] { ++cancelledTicks; });
    loop.cancel(cancelled);
    RunLoop::TimerId repeating = 0;
    // The id is declared beforehand so that the callback can cancel its own timer; it is assigned
    // before run() lets the callback fire.
    repeating = loop.schedule(0.005, [&] {
        if (++ticks == 3) {
            loop.cancel(repeating);
            loop.schedule(0.02, [&] { loop.quit(); });  // room for a stray fourth tick
        }
    });
    loop.run();
    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(cancelledTicks, 0);
}

TEST(HelperRunLoop, FailingTaskDoesNotEndTheLoop) {
    RunLoop loop;
    Deadline deadline(loop);
    bool after = false;
    loop.post([] { throw std::runtime_error("boom"); });
    // Queued behind the throwing task, so it runs only if the loop survived the exception.
    loop.post([&] {
        after = true;
        loop.quit();
    });
    loop.run();
    EXPECT_TRUE(after);
}

TEST(HelperRunLoop, SignalWorkRunsOnTheLoopThreadNotInTheHandler) {
    // A signal's handler belongs to the whole process, so the earlier one is saved here and put
    // back after the run.
    struct sigaction previous {};
    ::sigaction(SIGUSR1, nullptr, &previous);

    RunLoop loop;
    Deadline deadline(loop);
    std::thread::id ranOn;
    int received = 0;
    ASSERT_TRUE(loop.onSignal(SIGUSR1, [&] {
        ranOn = std::this_thread::get_id();
        if (++received == 2) loop.quit();
    }));
    // Delivered to another thread, while the loop is waiting.
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::raise(SIGUSR1);
        // Gives the loop time to finish the first signal's work, as the two are counted
        // separately.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::raise(SIGUSR1);
    });
    loop.run();
    sender.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(received, 2);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace velko::helper
