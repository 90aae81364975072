#pragma once
// Runs a function on a thread with a small stack, so a walk that recursed once per folder
// level would overflow where an iterative one does not.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace kb::test {

inline void run_on_small_stack(std::function<void()> fn, std::size_t stack_bytes = 256 * 1024) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, trampoline, &fn) != 0) throw std::runtime_error("pthread_create failed");
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Nested folder names that stay under the system's path-length limit.
inline std::string deep_relative_path(int levels) {
    std::string relative;
    for (int i = 0; i < levels; ++i) relative += "d/";
    return relative;
}

}  // namespace kb::test
