#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "framework/stack_thread.hpp"

namespace kb::framework {
namespace {

TEST(StackThread, WorkRunsOnAThreadWithTheRequestedStack) {
    constexpr std::size_t kEightMiB = 8 * 1024 * 1024;
    const pthread_t caller = pthread_self();
    auto stack = run_on_thread_with_stack<std::size_t>(kEightMiB, [&] {
        EXPECT_FALSE(pthread_equal(caller, pthread_self()));
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return size;
    });
    ASSERT_TRUE(stack);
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
    EXPECT_EQ(unreadable.error().message, "");
}

TEST(StackThread, AStackTooSmallToCreateIsReported) {
    auto refused = run_on_thread_with_stack<int>(1, [] { return 1; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ThreadFailure::Kind::NotCreated);
}

}  // namespace
}  // namespace kb::framework
