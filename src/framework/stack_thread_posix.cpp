/*
 * Runs a body on a new POSIX thread with the requested stack size and joins it before returning,
 * so the thread may use the caller's `body` by address; false means the body never ran.
 */
#include <pthread.h>

#include "framework/stack_thread.hpp"

namespace kb::framework::detail {
namespace {

void* thread_main(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

bool run_joined_thread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool created = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                   pthread_create(&thread, &attr, thread_main, &body) == 0;
    pthread_attr_destroy(&attr);
    if (created) pthread_join(thread, nullptr);
    return created;
}

}  // namespace kb::framework::detail
