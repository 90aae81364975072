#include "framework/task_failure.hpp"

#include <format>

namespace kb::framework {

TaskFailure task_panicked(std::uint64_t task_id, const std::string& message) {
    return {std::format("task {} panicked with message {}", task_id, message)};
}

TaskFailure task_panicked(std::uint64_t task_id) { return {std::format("task {} panicked", task_id)}; }

TaskFailure task_cancelled(std::uint64_t task_id) { return {std::format("task {} was cancelled", task_id)}; }

}  // namespace kb::framework
