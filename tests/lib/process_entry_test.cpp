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
    auto once = mode_of({"--elevated-install-helper", "C:\\req.request.json", "secret", "ignored"});
    ASSERT_TRUE(once && std::holds_alternative<HelperOnceMode>(*once));
    EXPECT_EQ(std::get<HelperOnceMode>(*once).request_path, "C:\\req.request.json");
    EXPECT_EQ(std::get<HelperOnceMode>(*once).secret, "secret");

    auto session = mode_of({"--elevated-install-session", "session-1", "s3cret", "+42"});
    ASSERT_TRUE(session && std::holds_alternative<HelperSessionMode>(*session));
    EXPECT_EQ(std::get<HelperSessionMode>(*session).session_id, "session-1");
    EXPECT_EQ(std::get<HelperSessionMode>(*session).secret, "s3cret");
    EXPECT_EQ(std::get<HelperSessionMode>(*session).application_process_id, 42u);

    auto lossy = mode_of({"--elevated-install-session", "id\xFF", "secret", "1"});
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
// code and print nothing; every other command line starts the application.
TEST(ProcessEntry, ExitCodesOfTheRealProgram) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    const int kApp = -100;  // the application started (exit code 0, with its start-up line)
    const struct {
        std::vector<std::string> arguments;
        int expected;
    } cases[] = {
        {{}, kApp},
        {{"--installer-filename", "Kestrelbloom-Setup--plugin--vintage-delay.exe"}, kApp},
        {{"kestrelbloom://plugin/vintage-delay"}, kApp},
        {{"--elevated-install-helper"}, 2},
        {{"--elevated-install-helper", "request.json"}, 2},
        {{"--elevated-install-helper", "request.json", "secret"}, 1},
        {{"--elevated-install-helper", "request.json", "secret", "third"}, 1},
        {{"--Elevated-Install-Helper", "request.json", "secret"}, kApp},
        {{"--elevated-install-helperx", "request.json", "secret"}, kApp},
        {{"x", "--elevated-install-helper", "request.json", "secret"}, kApp},
        {{"--elevated-install-session", "id", "secret"}, 2},
        {{"--elevated-install-session", "id", "secret", "4294967295"}, 1},
        {{"--elevated-install-session", "id", "secret", "4294967296"}, 2},
        {{"--elevated-install-session", "id", "secret", "+42"}, 1},
        {{"--elevated-install-session", "id", "secret", "-42"}, 2},
        {{"--elevated-install-session", "id", "secret", "42a"}, 2},
        {{"--elevated-install-session", "id", "secret", " 42"}, 2},
        {{"--elevated-install-session", "id", "secret", ""}, 2},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        auto outcome = test::run_process(test::built_program("kestrelbloom"), c.arguments);
        if (c.expected == kApp) {
            EXPECT_EQ(outcome.exit_code, 0) << shown << outcome.err;
            EXPECT_NE(outcome.out.find("Kestrelbloom Manager"), std::string::npos) << shown;
        } else {
            EXPECT_EQ(outcome.exit_code, c.expected) << shown;
            EXPECT_EQ(outcome.out, "") << shown;
            EXPECT_EQ(outcome.err, "") << shown;
        }
    }
}

TEST(ProcessEntry, AFailingSetupHookEndsStartUpWithTheFrameworksFatalText) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    test::write_file(dir / "not-a-folder", "x");  // the registry's folder cannot be made below a file
    auto outcome = test::run_process(test::built_program("kestrelbloom"), {},
                                     {}, {"XDG_CONFIG_HOME=" + (dir / "not-a-folder").string()});
    EXPECT_NE(outcome.exit_code, 0);
    EXPECT_TRUE(outcome.err.starts_with("Failed to setup app: error encountered during setup hook: Kestrelbloom could not "
                                        "register its kestrelbloom:// handoff. Reinstall the manager or contact support. "
                                        "Details: "))
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace kb
