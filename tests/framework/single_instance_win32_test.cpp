// Windows only: the instance pipe (a Windows machine or Wine runs these).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/single_instance.hpp"
#include "platform/system.hpp"

namespace kb::framework {
namespace {

struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SecondStart> starts;

    InstanceListener::Callback callback() {
        return [this](SecondStart start) {
            std::lock_guard lock(mutex);
            starts.push_back(std::move(start));
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= count; });
    }
};

// A name of its own per test, so that tests and a running program never meet.
std::filesystem::path fresh_pipe_name() {
    auto name = single_instance_folder("com.kestrelbloom.test-" + sys::random_hex(8));
    EXPECT_TRUE(name) << name.error();
    return name ? *name : std::filesystem::path();
}

TEST(SingleInstancePipe, TheNameHoldsTheIdentifierAndTheUsersSid) {
    auto name = single_instance_folder("com.kestrelbloom.manager");
    ASSERT_TRUE(name) << name.error();
    EXPECT_TRUE(name->native().starts_with(L"\\\\.\\pipe\\com.kestrelbloom.manager-S-1-")) << name->string();
    EXPECT_EQ(single_instance_folder("com.kestrelbloom.manager"), name);
}

TEST(SingleInstancePipe, ASecondStartHandsItsCommandLineToTheFirst) {
    const auto name = fresh_pipe_name();
    Received received;
    auto first = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

    SecondStart second{{"C:\\kb.exe", "kestrelbloom://plugin/caf\xC3\xA9-\xE2\x82\xAC"}, "C:\\Users\\\xE6\xBC\xA2"};
    auto forwarded = claim_single_instance(name, second, [](SecondStart) {});
    ASSERT_TRUE(forwarded) << forwarded.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*forwarded));
    auto again = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, [](SecondStart) {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*again));
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.starts[0].arguments, second.arguments);
    EXPECT_EQ(received.starts[0].working_directory, second.working_directory);
    EXPECT_EQ(received.starts[1].arguments, std::vector<std::string>{"C:\\kb.exe"});

    // Once the first instance ends, the next start is the first again.
    first->emplace<Forwarded>();
    auto next = claim_single_instance(name, second, [](SecondStart) {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*next));
}

TEST(SingleInstancePipe, AnOversizedCommandLineIsRefusedWithAnAnswerAndTheLargestThatFitsIsTaken) {
    const auto name = fresh_pipe_name();
    Received received;
    auto first = claim_single_instance(name, {{"C:\\kb.exe"}, "C:\\"}, received.callback());
    ASSERT_TRUE(first) << first.error();

    SecondStart huge{{"C:\\kb.exe", "kestrelbloom://plugin/" + std::string(kMaxSecondStartMessage, 'x')}, "C:\\"};
    auto refused = claim_single_instance(name, huge, [](SecondStart) {});
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<NotHandedOver>(*refused));
    EXPECT_EQ(std::get<NotHandedOver>(*refused).sentence,
              "Kestrelbloom is already running and refused this start's command line: it is larger than 1 MiB.");

    SecondStart fits{{"C:\\kb.exe", ""}, "C:\\"};
    fits.arguments[1] = std::string(kMaxSecondStartMessage - encode_second_start(fits).size(), 'y');
    ASSERT_EQ(encode_second_start(fits).size(), kMaxSecondStartMessage);
    auto taken = claim_single_instance(name, fits, [](SecondStart) {});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*taken));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.starts.size(), 1u);
    EXPECT_EQ(received.starts[0].arguments, fits.arguments);
}

TEST(SingleInstancePipe, APipeThatNobodyServesStillEndsTheLaterStart) {
    const auto name = fresh_pipe_name();
    // The name is held, as by an instance that has not begun (or stopped) answering.
    HANDLE held = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto claimed = claim_single_instance(name, {{"C:\\kb.exe", "kestrelbloom://plugin/x"}, "C:\\"}, [](SecondStart) {});
    ::CloseHandle(held);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(std::holds_alternative<NotHandedOver>(*claimed));
    EXPECT_EQ(std::get<NotHandedOver>(*claimed).sentence,
              "Kestrelbloom is already running, but it did not take this start's command line.");
}

}  // namespace
}  // namespace kb::framework

#endif
