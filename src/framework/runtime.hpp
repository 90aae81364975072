#pragma once
// The asynchronous runtime: tasks run on its worker threads, and a task hands file-heavy
// work to the blocking pool and waits for it there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "framework/task_failure.hpp"
#include "framework/worker_pool.hpp"

namespace kb::framework {

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A task is told its own number (the one its failure texts carry).
    using Task = std::move_only_function<void(std::uint64_t task_id)>;

    // Starts a task; nobody keeps a handle to it. A task still queued when the runtime ends
    // is dropped without running.
    void spawn(Task task);

    // Runs `work` on the blocking pool and waits for its value. An exception that escapes it
    // counts as a panic; work dropped because the runtime is ending counts as cancelled.
    // Whatever `work` captured is released before the waiter resumes.
    template <class F>
    std::expected<std::invoke_result_t<F&>, TaskFailure> run_blocking(F work);

    // Stops both pools: queued work is dropped, running work is waited for.
    void shut_down();

private:
    template <class T>
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<T, TaskFailure>> value;

        void set(std::expected<T, TaskFailure> v) {
            std::lock_guard lock(mutex);
            if (!value) value = std::move(v);
            done.notify_all();
        }
        std::expected<T, TaskFailure> wait() {
            std::unique_lock lock(mutex);
            done.wait(lock, [this] { return value.has_value(); });
            return std::move(*value);
        }
    };

    std::uint64_t next_task_id() { return next_task_id_.fetch_add(1) + 1; }

    std::atomic<std::uint64_t> next_task_id_{0};
    // Destroyed in reverse order: the blocking pool first, so tasks waiting on dropped
    // blocking work are released before the task threads are joined.
    WorkerPool tasks_;
    WorkerPool blocking_;
};

template <class F>
std::expected<std::invoke_result_t<F&>, TaskFailure> Runtime::run_blocking(F work) {
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<T>, "blocking work returns its outcome");
    const std::uint64_t id = next_task_id();
    auto outcome = std::make_shared<Outcome<T>>();

    struct Job {
        std::shared_ptr<Outcome<T>> outcome;
        std::optional<F> work;
        std::uint64_t id;

        Job(std::shared_ptr<Outcome<T>> o, F w, std::uint64_t i) : outcome(std::move(o)), work(std::move(w)), id(i) {}
        Job(Job&&) = default;
        ~Job() {
            if (outcome && work) outcome->set(std::unexpected(task_cancelled(id)));
        }
        void operator()() {
            std::optional<std::expected<T, TaskFailure>> result;
            {
                F local = std::move(*work);
                work.reset();
                try {
                    result.emplace(local());
                } catch (const std::exception& e) {
                    result.emplace(std::unexpected(task_panicked(id, e.what())));
                } catch (...) {
                    result.emplace(std::unexpected(task_panicked(id)));
                }
            }
            outcome->set(std::move(*result));
        }
    };

    blocking_.submit(Job(outcome, std::move(work), id));
    return outcome->wait();
}

}  // namespace kb::framework
