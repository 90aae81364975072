#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "lib/process_entry.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

std::optional<HelperMode> mode_of(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/opt/kestrelbloom/kestrelbloom");
    return select_helper_mode(arguments);
}

TEST(HelperModeSelection, TheValuesAreHandedOnAsGiven) {
    auto once = mode_of({"--elevated-install-helper", "C:\\req.request.json", "ignored"});
    ASSERT_TRUE(once && std::holds_alternative<HelperOnceMode>(*once));
    EXPECT_EQ(std::get<HelperOnceMode>(*once).request_path, "C:\\req.request.json");

    auto session = mode_of({"--elevated-install-session", "session-1", "+42", "ignored"});
    ASSERT_TRUE(session && std::holds_alternative<HelperSessionMode>(*session));
    EXPECT_EQ(std::get<HelperSessionMode>(*session).session_id, "session-1");
    EXPECT_EQ(std::get<HelperSessionMode>(*session).application_process_id, 42u);

    auto lossy = mode_of({"--elevated-install-session", "id\xFF", "1"});
    ASSERT_TRUE(lossy && std::holds_alternative<HelperSessionMode>(*lossy));
    EXPECT_EQ(std::get<HelperSessionMode>(*lossy).session_id, "id\xEF\xBF\xBD");

    EXPECT_EQ(mode_of({}), std::nullopt);
    EXPECT_EQ(mode_of({"--installer-filename", "x.exe"}), std::nullopt);
}

TEST(HelperModeSelection, ProcessIds) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"42", 42u},         {"+42", 42u},         {"0", 0u},         {"4294967295", 4294967295u},
        {"004294967295", 4294967295u},             {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt}, {"-42", std::nullopt}, {"42a", std::nullopt},
        {" 42", std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},  {"-", std::nullopt},
        {"++42", std::nullopt}, {"-0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.pid) << '"' << c.text << '"';
}

// The program itself, started as a real process: helper command lines end with their exit
// code and print nothing; every other command line starts the application, which here, with no
// display to open its window on, stops with the toolkit's fatal text. (The window tests start
// it on a display of their own.) A helper's secret comes on standard input; without a readable
// hand-over there, a value is missing.
TEST(ProcessEntry, ExitCodesOfTheRealProgram) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    const int kApp = -100;  // the application started: it needs the display for its window
    std::filesystem::create_directory(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const struct {
        std::vector<std::string> arguments;
        int expected;
    } cases[] = {
        {{}, kApp},
        {{"--installer-filename", "Kestrelbloom-Setup--plugin--vintage-delay.exe"}, kApp},
        {{"kestrelbloom://plugin/vintage-delay"}, kApp},
        {{"--elevated-install-helper"}, 2},
        {{"--elevated-install-helper", "request.json"}, 1},
        {{"--elevated-install-helper", "request.json", "third"}, 1},
        {{"--Elevated-Install-Helper", "request.json"}, kApp},
        {{"--elevated-install-helperx", "request.json"}, kApp},
        {{"x", "--elevated-install-helper", "request.json"}, kApp},
        {{"--elevated-install-session", "id"}, 2},
        {{"--elevated-install-session", "id", "4294967295"}, 1},
        {{"--elevated-install-session", "id", "4294967296"}, 2},
        {{"--elevated-install-session", "id", "+42"}, 1},
        {{"--elevated-install-session", "id", "-42"}, 2},
        {{"--elevated-install-session", "id", "42a"}, 2},
        {{"--elevated-install-session", "id", " 42"}, 2},
        {{"--elevated-install-session", "id", ""}, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        // A runtime folder of its own keeps an unprivileged run away from a running instance.
        const std::string handover = R"({"secret":")" + std::string(64, 'a') + R"(","environment":{}})";
        auto outcome = test::run_process(test::built_program("kestrelbloom"), c.arguments, handover,
                                         {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + test::text_of(dir / "run")});
        if (c.expected == kApp) {
            EXPECT_EQ(outcome.exit_code, 101) << shown << outcome.err;
#ifdef _WIN32
            // The window is not built for Windows: the application ends where it would open it (its
            // standard error is text, with Windows line ends).
            EXPECT_EQ(outcome.err, "error while running application: this build for Windows has no window (the WebView2 "
                                   "window is not part of it)\r\n") << shown;
#else
            EXPECT_EQ(outcome.err, "Failed to initialize gtk backend!\n") << shown;
#endif
        } else {
            EXPECT_EQ(outcome.exit_code, c.expected) << shown;
            EXPECT_EQ(outcome.out, "") << shown;
            EXPECT_EQ(outcome.err, "") << shown;
        }
    }
    // A helper command line without its hand-over on standard input.
    for (const std::string input : {"", "{}", "not json", R"({"secret":1,"environment":{}})"}) {
        auto outcome = test::run_process(test::built_program("kestrelbloom"), {"--elevated-install-session", "id", "42"}, input);
        EXPECT_EQ(outcome.exit_code, 2) << input;
    }
}

}  // namespace
}  // namespace kb
