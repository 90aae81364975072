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
        threads_.emplace_back([this] { work(); });
    else
        wake_.notify_one();
    return true;
}

void WorkerPool::shut_down() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    dropped.clear();
    wake_.notify_all();
    for (auto& t : threads) t.join();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        // A plain flag under the lock, not a stop token: waiting on a token registers a stop
        // callback, and with mingw's libstdc++ the callback's hand-off can lose its wake-up and
        // leave shut_down's join waiting forever.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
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
