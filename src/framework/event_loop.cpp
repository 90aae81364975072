#include "framework/event_loop.hpp"

namespace kb::framework {

void EventLoop::post(Task task) {
    std::function<void()> wake_attached;
    {
        std::lock_guard lock(mutex_);
        if (quitting_) return;
        queue_.push_back(std::move(task));
        wake_attached = wake_attached_;
    }
    if (wake_attached) wake_attached();
    else wake_.notify_one();
}

void EventLoop::attach(std::function<void()> wake) {
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        loop_thread_ = std::this_thread::get_id();
        wake_attached_ = wake;
        queued = !queue_.empty();
    }
    if (queued) wake();
}

void EventLoop::run_pending() {
    std::unique_lock lock(mutex_);
    while (!quitting_ && !queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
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
        task = nullptr;
        lock.lock();
    }
    std::deque<Task> dropped;
    dropped.swap(queue_);
    loop_thread_ = {};
    lock.unlock();
}

void EventLoop::quit() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        if (wake_attached_) dropped.swap(queue_);
    }
    wake_.notify_all();
}

bool EventLoop::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

}  // namespace kb::framework
