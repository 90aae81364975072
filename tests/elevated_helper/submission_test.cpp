/*
 * Checks how submit_elevated_request behaves when the work is refused or the helper cannot be
 * started. A lambda takes the launcher's place, counting its calls and returning a chosen answer,
 * so no real helper runs. After each group of failures the requests folder must be empty and the
 * slot must hold what it held before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/helper_session.hpp"

namespace kb {
namespace {

using namespace std::chrono_literals;

struct Submission : test::HelperFixture {
    ElevatedSessionSlot slot;
    // Atomic because the launcher can still be running on another thread when a submission gives
    // up waiting for it.
    std::atomic<int> launches{0};

    // The answer is what the launcher reports: success for an accepted prompt, an error for a
    // declined one. Both deadlines are short so that the timeout cases end quickly.
    HelperLaunch launch_answering(std::function<Result<void>()> answer) {
        HelperLaunch launch;
        launch.program = "/nonexistent/kestrelbloom";
        launch.prompt_deadline = 300ms;
        launch.start_deadline = 300ms;
        launch.launcher = [this, answer](const sys::ElevatedStart& start) {
            ++launches;
            // Only the mode and the two ids are on the command line; the secret is not.
            EXPECT_EQ(start.arguments.size(), 3u);
            EXPECT_EQ(start.arguments[0], "--elevated-install-session");
            EXPECT_EQ(start.input.find(start.arguments[1]), std::string::npos);
            return answer();
        };
        return launch;
    }

    std::string submit(const HelperLaunch& launch, std::vector<HelperInstallOperation> operations,
                       std::optional<HelperRemoval> removal = std::nullopt) {
        auto ticket = submit_elevated_request(slot, launch, app_data(), operations, removal);
        return ticket ? "ticket" : ticket.error();
    }
};

TEST(HelperSubmission, RefusedWorkStartsNothingAndWritesNothing) {
    Submission f;
    auto launch = f.launch_answering([] { return Result<void>(); });
    const std::string count = "Elevated install operation count is invalid.";
    // Too many operations, none at all, and an install mixed with a removal all give the same
    // error.
    EXPECT_EQ(f.submit(launch, std::vector(101, f.operation())), count);
    EXPECT_EQ(f.submit(launch, {}), count);
    EXPECT_EQ(f.submit(launch, {f.operation()}, HelperRemoval{UndoRemoval{"a", "b"}}), count);
    auto bad = f.operation();
    bad.targets[0].format = "vst3";
    // The first operation is valid, so one bad one is enough to refuse the whole request.
    EXPECT_EQ(f.submit(launch, {f.operation(), bad}), "Elevated install format is invalid.");
    auto no_app_data = submit_elevated_request(f.slot, launch, fail("unknown path"), {f.operation()}, std::nullopt);
    EXPECT_EQ(no_app_data.error(), "unknown path");
    EXPECT_EQ(f.launches, 0);
    EXPECT_TRUE(test::names_in(f.requests()).empty());
    EXPECT_FALSE(f.slot.session);
}

TEST(HelperSubmission, FailedStartsLeaveTheSlotAndWriteNothing) {
    Submission f;
    // This session has no heartbeat, and each submission below launches anew, as the count of 3
    // shows.
    f.slot.session = ElevatedHelperSession{"old", std::string(64, 'a')};

    auto declined = f.launch_answering([] { return Result<void>(fail(sys::cancelled_prompt_text())); });
    EXPECT_EQ(f.submit(declined, {f.operation()}),
              "Windows administrator permission was cancelled or unavailable: " + sys::cancelled_prompt_text());

    auto hanging = f.launch_answering([] {
        // One second is well past the 300 ms prompt deadline, so the timeout is reported and not
        // the cancellation that follows.
        std::this_thread::sleep_for(1s);
        return Result<void>(fail(sys::cancelled_prompt_text()));
    });
    EXPECT_EQ(f.submit(hanging, {}, HelperRemoval{UndoRemoval{"a", "b"}}),
              "Timed out waiting for Windows administrator permission. Dismiss any remaining Windows prompt before "
              "trying again.");

    // The launch succeeds but no helper ever shows itself, so this time the start deadline runs
    // out.
    auto silent = f.launch_answering([] { return Result<void>(); });
    EXPECT_EQ(f.submit(silent, {f.operation()}),
              "The administrator helper did not start. Try again after checking Windows permissions.");

    EXPECT_EQ(f.launches, 3);
    EXPECT_EQ(f.slot.session->session_id, "old");
    EXPECT_TRUE(test::names_in(f.requests()).empty());
}

}  // namespace
}  // namespace kb
