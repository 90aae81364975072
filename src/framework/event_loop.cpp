/*
 * Hands tasks from any thread to the one in `run`, through a queue guarded by one mutex; once
 * `quit` is called, new posts are discarded.
 */
#include "framework/event_loop.hpp"

namespace kb::framework {

void EventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (quitting_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EventLoop::run() {
    std::unique_lock lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    while (true) {
        wake_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
        if (quitting_) break;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        // Destroyed while unlocked, because a captured object's destructor may call `post`, which
        // takes the same mutex.
        task = nullptr;
        lock.lock();
    }
    // Swapped out so the leftovers are likewise destroyed after the unlock.
    std::deque<Task> dropped;
    dropped.swap(queue_);
    loop_thread_ = {};
    lock.unlock();
}

void EventLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_all();
}

bool EventLoop::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

}  // namespace kb::framework
