/*
 * Hands queued closures to worker threads that are started only when too few are waiting. async()
 * pushes a task and either wakes a worker or starts one; work() pops tasks in order, runs each
 * outside the lock, then signals drain(). Destroying the queue only marks it closing, and a worker
 * leaves once it finds no task left.
 */
#include "IPC/WorkQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velko::ipc_detail {

struct WorkQueue::State {
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable quiet;  // a task has finished
    std::deque<std::function<void()>> tasks;
    size_t maxWorkers = 1;
    size_t workers = 0;
    size_t idle = 0;
    size_t running = 0;
    bool closing = false;
};

namespace {

void work(const std::shared_ptr<WorkQueue::State>& state) {
    std::unique_lock guard(state->lock);
    for (;;) {
        if (state->tasks.empty()) {
            if (state->closing) break;
            ++state->idle;
            state->ready.wait(guard, [&] { return !state->tasks.empty() || state->closing; });
            --state->idle;
            continue;
        }
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        ++state->running;
        guard.unlock();
        // A task that throws must not take the worker (or the process) with it.
        try {
            task();
        } catch (...) {
        }
        // Destroys the captures while the lock is free and the task still counts as running: a
        // captured object whose destructor calls async() would otherwise deadlock, and drain()
        // could return before it was gone.
        task = nullptr;
        guard.lock();
        --state->running;
        state->quiet.notify_all();
    }
    --state->workers;
}

}  // namespace

WorkQueue::WorkQueue(std::string label, size_t maxWorkers)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->maxWorkers = maxWorkers == 0 ? 1 : maxWorkers;
}

WorkQueue::~WorkQueue() {
    std::lock_guard guard(state_->lock);
    state_->closing = true;
    state_->ready.notify_all();
}

const std::string& WorkQueue::label() const { return label_; }

bool WorkQueue::drain(std::chrono::milliseconds limit) {
    std::unique_lock guard(state_->lock);
    return state_->quiet.wait_for(guard, limit,
                                  [&] { return state_->tasks.empty() && state_->running == 0; });
}

void WorkQueue::async(std::function<void()> task) {
    bool spawn = false;
    {
        std::lock_guard guard(state_->lock);
        state_->tasks.push_back(std::move(task));
        // A notified worker stays in idle until it wakes, so idle is compared with the whole
        // backlog. With one idle worker and two quick calls, the first sees 1 >= 1 and notifies,
        // the second sees 1 < 2 and starts a thread.
        if (state_->idle >= state_->tasks.size()) {
            state_->ready.notify_one();
        } else if (state_->workers < state_->maxWorkers) {
            // Counted under the lock before the thread exists, so concurrent callers cannot exceed
            // maxWorkers.
            ++state_->workers;
            spawn = true;
        } else {
            state_->ready.notify_one();
        }
    }
    if (spawn) {
        try {
            std::thread([state = state_] { work(state); }).detach();
        } catch (...) {
            // No thread to be had: the task waits for a running worker.
            std::lock_guard guard(state_->lock);
            --state_->workers;
        }
    }
}

}  // namespace velko::ipc_detail
