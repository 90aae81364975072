/*
 * Tests run_on_thread_with_stack, which runs work on a new thread with a stack of a given size and
 * hands back its value or a ThreadFailure. The failure's kind tells a thread that could not be
 * created from work that threw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "framework/stack_thread.hpp"

namespace kb::framework {
namespace {

TEST(StackThread, WorkRunsOnAThreadWithTheRequestedStack) {
    constexpr std::size_t kEightMiB = 8 * 1024 * 1024;
    const std::thread::id caller = std::this_thread::get_id();
    auto stack = run_on_thread_with_stack<std::size_t>(kEightMiB, [&] {
        EXPECT_NE(caller, std::this_thread::get_id());
#ifdef _WIN32
        ULONG_PTR low = 0, high = 0;
        ::GetCurrentThreadStackLimits(&low, &high);
        // The distance between the limits is the reserved stack, not the part in use.
        return static_cast<std::size_t>(high - low);
#else
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return size;
#endif
    });
    ASSERT_TRUE(stack);
    // The size is compared exactly, so rounding it up or adding to it fails here.
    EXPECT_EQ(*stack, kEightMiB);
}

TEST(StackThread, AThrowingWorkIsAPanicWithItsMessage) {
    auto thrown = run_on_thread_with_stack<int>(1 << 20, []() -> int { throw std::runtime_error("broken config"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, ThreadFailure::Kind::Panicked);
    EXPECT_EQ(thrown.error().message, "broken config");

    auto unreadable = run_on_thread_with_stack<int>(1 << 20, []() -> int { throw 7; });
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ThreadFailure::Kind::Panicked);
    // A thrown int carries no text, so the message is empty while the kind stays Panicked.
    EXPECT_EQ(unreadable.error().message, "");
}

TEST(StackThread, AStackTooSmallToCreateIsReported) {
    // A request for one byte must not be raised to a usable size: the caller gets NotCreated and
    // no value.
    auto refused = run_on_thread_with_stack<int>(1, [] { return 1; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ThreadFailure::Kind::NotCreated);
}

}  // namespace
}  // namespace kb::framework
