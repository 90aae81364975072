#pragma once
// The event loop of the main thread: posted tasks run one at a time, in the order posted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kb::framework {

class EventLoop {
public:
    using Task = std::move_only_function<void()>;

    // From any thread.
    void post(Task task);

    // Runs posted tasks on the calling thread until `quit`; tasks still queued then are dropped.
    void run();
    void quit();

    bool on_loop_thread() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool quitting_ = false;
    std::thread::id loop_thread_;
};

}  // namespace kb::framework
