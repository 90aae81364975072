/*
 * Checks what read_elevated_helper_result tells the application while it waits for the helper.
 * Each case lays out files in the requests folder by hand, sets the age of the heartbeat where one
 * is needed, then polls and compares the text. A result or a rejection decides the answer by
 * itself; otherwise it depends on whether the heartbeat is recent. Polling can also change the
 * folder, so several tests poll twice.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>

#include "elevated_helper/helper_fixture.hpp"
#include "elevated_helper/result_polling.hpp"

namespace kb {
namespace {

using namespace std::chrono_literals;

struct Polling : test::HelperFixture {
    // 64 characters still pass the id check; IdSyntax below shows 65 refused.
    const std::string request_id = std::string(64, 'b');

    // The outcome has two layers: an error, or a success whose optional is empty while no result
    // is there. These become the error text, "pending" and the result serialized again. An empty
    // request argument selects the fixture's id, so IdSyntax calls the function directly to try an
    // empty one.
    std::string poll(const std::string& session = test::kTestSession, const std::string& request = "") {
        auto outcome = read_elevated_helper_result(app_data(), session, request.empty() ? request_id : request);
        if (!outcome) return outcome.error();
        if (!*outcome) return "pending";
        return serialize_elevated_helper_result(**outcome).value();
    }
    std::filesystem::path file(const std::string& suffix) const {
        return requests() / (test::kTestSession + "-" + request_id + suffix);
    }
    // A heartbeat last written `age` ago.
    void heartbeat(std::chrono::milliseconds age) {
        // The heartbeat is named after the session alone, so all requests of a session share it.
        const auto path = helper_heartbeat_path(app_data(), test::kTestSession);
        test::write_file(path, "1");
#ifdef _WIN32
        // The C runtime's time setter takes whole seconds; the system's takes 100 ns steps.
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        // The two 32-bit halves are joined so that the subtraction can borrow across them. An age
        // of 2900 ms is 2,900,000,000 ns, or 29,000,000 steps of 100 ns.
        ULARGE_INTEGER ticks{{now.dwLowDateTime, now.dwHighDateTime}};
        ticks.QuadPart -= static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(age).count() / 100);
        const FILETIME modified{ticks.LowPart, ticks.HighPart};
        // Setting file times needs only the right to write attributes; the two null times below
        // leave creation and last access as they are.
        HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &modified));
        ::CloseHandle(file);
#else
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
#endif
    }
};

TEST(HelperResultPolling, IdSyntax) {
    Polling f;
    for (const std::string& bad : {std::string(65, 'a'), std::string("aB"), std::string("-a"), std::string("")}) {
        EXPECT_EQ(read_elevated_helper_result(f.app_data(), bad, "r").error(), "Elevated helper request ID is invalid.") << bad;
        EXPECT_EQ(read_elevated_helper_result(f.app_data(), "s", bad).error(), "Elevated helper request ID is invalid.") << bad;
    }
    // With valid ids the folder's own error is passed on; with the capital "S" the id error wins,
    // so ids are checked first.
    EXPECT_EQ(read_elevated_helper_result(fail("unknown path"), "s", "r").error(), "unknown path");
    EXPECT_EQ(read_elevated_helper_result(fail("unknown path"), "S", "r").error(), "Elevated helper request ID is invalid.");
}

TEST(HelperResultPolling, StatesByHeartbeatAge) {
    const std::string interrupted(kInterruptedRequestSentence);
    {
        Polling f;  // waiting for the claim while the helper lives
        test::write_file(f.file(".request.json"), "{}");
        f.heartbeat(1s);
        EXPECT_EQ(f.poll(), "pending");
        // Its helper is gone: the unclaimed request is taken back and reported interrupted.
        f.heartbeat(3500ms);
        EXPECT_EQ(f.poll(), interrupted);
        EXPECT_FALSE(std::filesystem::exists(f.file(".request.json")));
        // Neither request nor result is left now, and the answer stays the same.
        EXPECT_EQ(f.poll(), interrupted);
    }
    {
        Polling f;  // no heartbeat at all
        test::write_file(f.file(".request.json"), "{}");
        EXPECT_EQ(f.poll(), interrupted);
    }
    {
        Polling f;  // claimed and running
        test::write_file(f.file(".running.json"), "{}");
        // 2900 ms counts as alive and 3100 ms as gone, which puts the limit around three seconds.
        // The test has about 100 ms to reach the first poll before that would turn too.
        f.heartbeat(2900ms);
        EXPECT_EQ(f.poll(), "pending");
        f.heartbeat(3100ms);
        EXPECT_EQ(f.poll(), interrupted);
        // Unlike the unclaimed request above, a claimed one is left in place when its helper is
        // gone.
        EXPECT_TRUE(std::filesystem::exists(f.file(".running.json")));
    }
    {
        Polling f;  // refused
        test::write_file(f.file(".request.rejected"), "{}");
        // Even with a fresh heartbeat the rejection is reported, and polling does not use it up.
        f.heartbeat(0ms);
        EXPECT_EQ(f.poll(), "The administrator helper rejected the request.");
        EXPECT_EQ(f.poll(), "The administrator helper rejected the request.");
    }
}

TEST(HelperResultPolling, AcceptanceClearsTheFiles) {
    Polling f;
    const std::string failed = R"({"schemaVersion":1,"requestId":")" + f.request_id +
                               R"(","status":"failed","items":[],"error":"Elevated install request expired."})";
    // No heartbeat is written in this test: a matching result is handed out without one.
    test::write_file(f.file(".result.json"), failed);
    test::write_file(f.file(".running.json"), "{}");
    test::write_file(f.file(".request.json"), "{}");
    EXPECT_EQ(f.poll(), failed);
    EXPECT_TRUE(test::names_in(f.requests()).empty());
    // A result is handed out once; after that nothing is left to tell of the request.
    EXPECT_EQ(f.poll(), std::string(kInterruptedRequestSentence));
}

TEST(HelperResultPolling, ResultsThatDoNotMatchStay) {
    Polling f;
    const std::string other = R"({"schemaVersion":1,"requestId":"other","status":"completed","items":[]})";
    const std::string version2 =
        R"({"schemaVersion":2,"requestId":")" + f.request_id + R"(","status":"completed","items":[]})";
    // Each text is wrong in one field only, the id or the schema version, and is left in place, so
    // a second poll gives the same error.
    for (const auto& text : {other, version2}) {
        test::write_file(f.file(".result.json"), text);
        EXPECT_EQ(f.poll(), "Elevated helper result does not match the request.");
        EXPECT_EQ(f.poll(), "Elevated helper result does not match the request.");
        EXPECT_TRUE(std::filesystem::exists(f.file(".result.json")));
    }
    test::write_file(f.file(".result.json"), "{");
    EXPECT_TRUE(f.poll().starts_with("Elevated helper result is malformed: ")) << f.poll();
}

}  // namespace
}  // namespace kb
