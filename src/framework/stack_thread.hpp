#pragma once
// Runs one piece of work on a thread of its own with a given stack size and waits for it.
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace kb::framework {

struct ThreadFailure {
    enum class Kind { NotCreated, Panicked } kind = Kind::NotCreated;
    std::string message;  // what the work threw, when it was readable
};


template <class T>
std::expected<T, ThreadFailure> run_on_thread_with_stack(std::size_t stack_bytes, std::function<T()> work) {
    std::optional<T> value;
    std::optional<ThreadFailure> failure;
    bool started = sys::run_joined_thread(stack_bytes, [&] {
        try {
            value.emplace(work());
        } catch (const std::exception& e) {
            failure = ThreadFailure{ThreadFailure::Kind::Panicked, e.what()};
        } catch (...) {
            failure = ThreadFailure{ThreadFailure::Kind::Panicked, {}};
        }
    });
    if (!started) return std::unexpected(ThreadFailure{ThreadFailure::Kind::NotCreated, {}});
    if (failure) return std::unexpected(std::move(*failure));
    return std::move(*value);
}

}  // namespace kb::framework
