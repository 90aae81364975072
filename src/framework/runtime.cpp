#include "framework/runtime.hpp"

#include <thread>

namespace kb::framework {

namespace {

std::size_t task_thread_count() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : cores;
}

}  // namespace

// Tasks here block while they wait for their blocking work or a download, so the task pool
// grows beyond the core count rather than letting one slow download hold up other commands.
Runtime::Runtime() : tasks_(task_thread_count() * 8), blocking_(512) {}

Runtime::~Runtime() { shut_down(); }

void Runtime::spawn(Task task) {
    const std::uint64_t id = next_task_id();
    tasks_.submit([id, task = std::move(task)]() mutable { task(id); });
}

void Runtime::shut_down() {
    blocking_.shut_down();
    tasks_.shut_down();
}

}  // namespace kb::framework
