#pragma once
// A concurrent work queue: tasks run in parallel on a bounded set of worker threads,
// started as work arrives. Workers are detached and share the queue's state, so the
// queue may be released from one of its own tasks; tasks already queued still run.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velko::ipc_detail {

class WorkQueue {
public:
    WorkQueue(std::string label, size_t maxWorkers);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    const std::string& label() const;
    // Queues `task`; it runs on a worker as soon as one is free.
    void async(std::function<void()> task);
    // Waits until no task is queued or running, at most `limit`; false when some
    // still are then.
    bool drain(std::chrono::milliseconds limit);

    struct State;

private:
    std::string label_;
    std::shared_ptr<State> state_;
};

}  // namespace velko::ipc_detail
