#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/event_loop.hpp"

namespace kb::framework {
namespace {

// The window's loop drives the event loop: a post wakes it, and it runs what is queued.
TEST(EventLoopAttached, PostsWakeTheOwnerWhichRunsThemInOrder) {
    EventLoop loop;
    std::atomic<int> wakes = 0;
    std::vector<int> ran;
    loop.post([&] { ran.push_back(1); });  // before the window's loop takes over
    loop.attach([&] { ++wakes; });
    EXPECT_EQ(wakes, 1) << "what was queued before is announced at once";
    EXPECT_TRUE(loop.on_loop_thread());

    std::thread poster([&] {
        loop.post([&] { ran.push_back(2); });
        loop.post([&] { ran.push_back(3); });
    });
    poster.join();
    EXPECT_EQ(wakes, 3);
    EXPECT_TRUE(ran.empty()) << "tasks run only on the owner's turn";
    loop.run_pending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoopAttached, QuitDropsWhatIsStillQueued) {
    EventLoop loop;
    loop.attach([] {});
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.quit();
    loop.run_pending();
    loop.post([&] { ran = true; });
    loop.run_pending();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kb::framework
