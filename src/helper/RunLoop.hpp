#pragma once
// The helper's main run loop: repeating timers, work posted from other threads, and
// signals forwarded out of signal context. Everything it runs, runs on the thread
// that called run().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace velko::helper {

class RunLoop {
public:
    using Task = std::function<void()>;
    using TimerId = uint64_t;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // A timer that fires every `interval` seconds, the first time one interval from
    // now. Safe from any thread.
    TimerId schedule(double interval, Task task);
    void cancel(TimerId id);

    // Runs `task` on the loop's thread as soon as it is free. Safe from any thread.
    void post(Task task);

    // Runs `task` on the loop's thread whenever the process receives `signo`. The
    // signal handler only writes the signal number to a pipe. One loop per process
    // takes signals.
    bool onSignal(int signo, Task task);

    // Serves timers, posted work and signals until quit().
    void run();
    // Makes run() return after the task in progress. Safe from any thread.
    void quit();

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::duration interval;
        Clock::time_point due;
        Task task;
    };

    void wake();
    void drainWakePipe();
    void runSignals();
    void runDueTimers();
    int pollTimeoutMs();

    std::mutex lock_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
    std::vector<Task> posted_;
    std::map<int, Task> signalTasks_;
    bool quit_ = false;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

}  // namespace velko::helper
