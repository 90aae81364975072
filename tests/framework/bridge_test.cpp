/*
 * Sends invocations through a Bridge and checks who answers them, on which thread and in which
 * order. LoopThread runs the event loop beside the test, call() builds an invocation whose
 * responder stores its answer in a Recorded, and wait_for() holds the test until enough answers
 * have arrived. Only then are the results read. The responder test needs no loop, because resolve
 * and reject deliver the answer directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/bridge.hpp"
#include "framework/event_loop.hpp"

namespace kb::framework {
namespace {

// The count rises only after the answer is stored, so a test that has seen the expected count
// finds that many answers in the vector.
struct Recorded {
    std::mutex mutex;
    std::vector<Answer> answers;
    std::atomic<int> count{0};
};

// The responder keeps a reference to `recorded`, so that object has to be alive whenever an answer
// is given.
Invocation call(std::string command, Recorded& recorded, nlohmann::json args = nlohmann::json::object()) {
    Invocation invocation;
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.responder = Responder([&recorded](Answer answer) {
        std::lock_guard lock(recorded.mutex);
        recorded.answers.push_back(std::move(answer));
        ++recorded.count;
    });
    return invocation;
}

// A bridge whose loop runs on a thread of its own for the life of the object.
struct LoopThread {
    EventLoop loop;
    Bridge bridge{loop};
    // Declared last because members are built in order: the thread starts using `loop` at once, so
    // both the loop and the bridge must exist by then.
    std::jthread thread{[this] { loop.run(); }};
    ~LoopThread() {
        loop.quit();
        thread.join();
    }
};

// Polls for at least five seconds and then simply returns. A timeout is not reported here, so the
// caller's own checks must catch missing answers.
void wait_for(const std::atomic<int>& count, int expected) {
    for (int i = 0; i < 5000 && count.load() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Bridge, AnUnknownCommandIsRejectedWithTheFrameworkText) {
    LoopThread looper;
    Bridge& bridge = looper.bridge;
    // Returning false tells the bridge that the command was not taken, and the bridge then rejects
    // the call itself.
    bridge.set_command_handler([](Invocation&) { return false; });
    Recorded recorded;
    bridge.invoke(call("Load_inventory", recorded));
    wait_for(recorded.count, 1);
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_FALSE(recorded.answers[0].ok);
    EXPECT_EQ(recorded.answers[0].text, "Command Load_inventory not found");
}

TEST(Bridge, PluginCommandsAreAnsweredBeforeTheCommandHandlerIsAsked) {
    LoopThread looper;
    Bridge& bridge = looper.bridge;
    bool handler_asked = false;
    // The assignment also yields true, so this handler would claim the call without answering it.
    bridge.set_command_handler([&](Invocation&) { return handler_asked = true; });
    bridge.add_plugin_command("plugin:deep-link|get_current", [](const nlohmann::json&) -> Result<std::string> { return "null"; });
    Recorded recorded;
    bridge.invoke(call("plugin:deep-link|get_current", recorded));
    wait_for(recorded.count, 1);
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_TRUE(recorded.answers[0].ok);
    EXPECT_EQ(recorded.answers[0].text, "null");
    EXPECT_FALSE(handler_asked);
}

TEST(Bridge, AResponderAnswersOnceWhateverHappensLater) {
    Recorded recorded;
    Invocation invocation = call("greet", recorded);
    // The copy shares its answered state with the original: its reject is ignored after the first
    // resolve, and it reports answered() as well.
    Responder copy = invocation.responder;
    invocation.responder.resolve("\"first\"");
    copy.reject("second");
    invocation.responder.resolve("\"third\"");
    ASSERT_EQ(recorded.answers.size(), 1u);
    EXPECT_EQ(recorded.answers[0].text, "\"first\"");
    EXPECT_TRUE(copy.answered());
}

TEST(Bridge, CallsFromManyThreadsRunOneAtATimeOnTheLoopThreadInArrivalOrder) {
    LoopThread looper;
    Bridge& bridge = looper.bridge;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::atomic<bool> always_on_loop{true};
    std::mutex order_mutex;
    std::vector<std::pair<int, int>> order;  // (sender, sequence) as the handler saw them
    bridge.set_command_handler([&](Invocation& invocation) {
        int now = ++running;
        most_at_once = std::max(most_at_once.load(), now);
        if (!looper.loop.on_loop_thread()) always_on_loop = false;
        {
            std::lock_guard lock(order_mutex);
            order.emplace_back(invocation.args["sender"].get<int>(), invocation.args["sequence"].get<int>());
        }
        // Stretches each call so that a second handler running at the same time would be likely to
        // raise `running` to 2.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        invocation.responder.resolve("null");
        return true;
    });

    constexpr int kSenders = 4, kCalls = 40;
    Recorded recorded;
    {
        // Leaving this scope joins the senders, so all 160 calls have been handed over before the
        // wait begins.
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&, s] {
                for (int i = 0; i < kCalls; ++i) bridge.invoke(call("work", recorded, {{"sender", s}, {"sequence", i}}));
            });
    }
    wait_for(recorded.count, kSenders * kCalls);
    EXPECT_EQ(recorded.count.load(), kSenders * kCalls);
    EXPECT_EQ(most_at_once.load(), 1);
    EXPECT_TRUE(always_on_loop.load());
    std::vector<int> next(kSenders, 0);
    // Senders may interleave freely, but each one's own numbers must rise from 0 without gaps. For
    // example, (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
    for (auto [sender, sequence] : order) EXPECT_EQ(sequence, next[sender]++) << "sender " << sender;
}

}  // namespace
}  // namespace kb::framework
