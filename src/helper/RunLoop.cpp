#include "RunLoop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace velko::helper {

namespace {

// The process-wide pipe the signal handler writes to.
int signalRead = -1;
int signalWrite = -1;

extern "C" void forwardSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(signalWrite, &byte, 1);
    errno = saved;
}

bool makePipe(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

// A failing task must not end the loop that keeps the helper's timers going.
void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
    }
}

}  // namespace

RunLoop::RunLoop() { makePipe(wakeRead_, wakeWrite_); }

RunLoop::~RunLoop() {
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

RunLoop::TimerId RunLoop::schedule(double interval, Task task) {
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(interval > 0 ? interval : 0.001));
    TimerId id;
    {
        std::lock_guard guard(lock_);
        id = nextId_++;
        timers_[id] = Timer{step, Clock::now() + step, std::move(task)};
    }
    wake();
    return id;
}

void RunLoop::cancel(TimerId id) {
    std::lock_guard guard(lock_);
    timers_.erase(id);
}

void RunLoop::post(Task task) {
    {
        std::lock_guard guard(lock_);
        posted_.push_back(std::move(task));
    }
    wake();
}

bool RunLoop::onSignal(int signo, Task task) {
    if (signo <= 0 || signo > UCHAR_MAX) return false;
    if (signalWrite < 0 && !makePipe(signalRead, signalWrite)) return false;
    {
        std::lock_guard guard(lock_);
        signalTasks_[signo] = std::move(task);
    }
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const bool installed = ::sigaction(signo, &action, nullptr) == 0;
    wake();  // a loop already waiting starts watching the signal pipe
    return installed;
}

void RunLoop::quit() {
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    wake();
}

void RunLoop::wake() {
    const unsigned char byte = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);  // a full pipe is awake already
}

void RunLoop::drainWakePipe() {
    unsigned char buffer[64];
    while (::read(wakeRead_, buffer, sizeof(buffer)) > 0) {
    }
}

void RunLoop::runSignals() {
    if (signalRead < 0) return;
    unsigned char buffer[64];
    ssize_t n;
    while ((n = ::read(signalRead, buffer, sizeof(buffer))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            Task task;
            {
                std::lock_guard guard(lock_);
                const auto it = signalTasks_.find(buffer[i]);
                if (it != signalTasks_.end()) task = it->second;
            }
            if (task) runGuarded(task);
        }
    }
}

void RunLoop::runDueTimers() {
    const auto now = Clock::now();
    std::vector<std::pair<TimerId, Task>> due;
    {
        std::lock_guard guard(lock_);
        for (auto& [id, timer] : timers_) {
            if (timer.due > now) continue;
            due.emplace_back(id, timer.task);
            timer.due += timer.interval;
            // A loop that fell behind does not fire a burst to catch up.
            if (timer.due <= now) timer.due = now + timer.interval;
        }
    }
    for (auto& [id, task] : due) {
        {
            std::lock_guard guard(lock_);
            if (!timers_.count(id)) continue;  // cancelled by an earlier task
        }
        runGuarded(task);
    }
}

int RunLoop::pollTimeoutMs() {
    std::lock_guard guard(lock_);
    if (!posted_.empty() || quit_) return 0;
    if (timers_.empty()) return -1;
    auto next = Clock::time_point::max();
    for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    if (wait.count() <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX));
}

void RunLoop::run() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (quit_) {
                quit_ = false;
                return;
            }
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {signalRead, POLLIN, 0}};
        const int count = signalRead >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, pollTimeoutMs());
        if (ready < 0 && errno != EINTR) return;
        drainWakePipe();
        runSignals();

        std::vector<Task> work;
        {
            std::lock_guard guard(lock_);
            work.swap(posted_);
        }
        for (auto& task : work) runGuarded(task);
        runDueTimers();
    }
}

}  // namespace velko::helper
