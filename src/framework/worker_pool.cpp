#include "framework/worker_pool.hpp"

namespace kb::framework {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { shut_down(); }

bool WorkerPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        job = nullptr;  // destroyed outside the lock: its destructor may report the cancellation
        return false;
    }
    queue_.push_back(std::move(job));
    if (idle_ < queue_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    else
        wake_.notify_one();
    return true;
}

void WorkerPool::shut_down() {
    std::deque<Job> dropped;
    std::vector<std::jthread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    dropped.clear();
    for (auto& t : threads) t.request_stop();
    wake_.notify_all();
    threads.clear();  // joins
}

void WorkerPool::work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        // stopping_ is set under the lock: the stop token alone is not, and its wake-up could
        // come between the waiter's check and its sleep and be lost, leaving shut_down's join
        // waiting forever.
        wake_.wait(lock, stop, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_ || queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

}  // namespace kb::framework
