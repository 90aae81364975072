/*
 * Builds the sentences for tasks that did not finish: id 7 with the message "boom" gives "task 7
 * panicked with message boom", and cancelled it gives "task 7 was cancelled".
 */
#include "framework/task_failure.hpp"

#include <string>

namespace kb::framework {

TaskFailure task_panicked(std::uint64_t task_id, const std::string& message) {
    return {"task " + std::to_string(task_id) + " panicked with message " + message};
}

TaskFailure task_panicked(std::uint64_t task_id) { return {"task " + std::to_string(task_id) + " panicked"}; }

TaskFailure task_cancelled(std::uint64_t task_id) { return {"task " + std::to_string(task_id) + " was cancelled"}; }

}  // namespace kb::framework
