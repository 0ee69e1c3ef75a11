#pragma once
// A serial work queue: one worker thread runs submitted work in submission order.
// `async` returns at once; `sync` blocks until its work has run, so it also waits
// for everything submitted before it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velko {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then stops the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(std::function<void()> work);
    // Runs `work` on the worker and waits for it. Called from the worker itself it
    // runs inline instead of waiting for itself forever.
    void sync(const std::function<void()>& work);

    bool onQueue() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void loop();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace velko
