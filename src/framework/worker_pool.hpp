#pragma once
// A pool of threads that run queued jobs. It grows on demand up to its limit: a job waits
// only when every thread is busy and the limit is reached.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kb::framework {

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t max_threads);
    // Jobs still queued are destroyed without running; running jobs are waited for.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False once the pool is shutting down; the job is then destroyed without running.
    bool submit(Job job);

    // Stops taking jobs, drops the queued ones and waits for the running ones.
    void shut_down();

private:
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kb::framework
