#pragma once
// How the asynchronous runtime reports a task that did not finish normally.
#include <cstdint>
#include <string>

namespace kb::framework {

struct TaskFailure {
    std::string text;  // "task {} panicked with message {}", "task {} panicked" or "task {} was cancelled"
};

TaskFailure task_panicked(std::uint64_t task_id, const std::string& message);
TaskFailure task_panicked(std::uint64_t task_id);
TaskFailure task_cancelled(std::uint64_t task_id);

}  // namespace kb::framework
