#pragma once
// How an asynchronous command task waits for its blocking worker.
#include <utility>
#include <string_view>

#include "framework/app.hpp"
#include "platform/result.hpp"

namespace kb {

// Runs `worker` on the runtime's blocking pool and waits for it. The worker's value or error
// sentence is the outcome; a worker that panicked or was cancelled fails with the runtime's
// task-failure text.
template <class F>
auto run_worker(const framework::AppHandle& app, F worker) -> std::invoke_result_t<F&> {
    auto outcome = app.runtime().run_blocking(std::move(worker));
    if (!outcome) return fail(outcome.error().text);
    return std::move(*outcome);
}

}  // namespace kb
