// The setup hook against the system's registry: the link scheme's open command under the
// current user's classes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "lib/deep_link_handoff.hpp"
#include "platform/registry.hpp"
#include "support/scoped_registry.hpp"

namespace kb {
namespace {

// The path contains spaces, so the open command works only if the executable is quoted.
constexpr const char* kExecutable = "C:\\Program Files\\Kestrelbloom Manager\\kestrelbloom.exe";

// A failed read and a missing value both give "<absent>", which no expected command equals.
std::string command_value() {
    auto value = registry::get_value("Software\\Classes\\kestrelbloom\\shell\\open\\command", "");
    return value && *value ? (*value)->string : std::string("<absent>");
}

TEST(SetupHookWindows, TheSchemeIsRegisteredWhenMissingAndRepairedForAnotherExecutable) {
    // The key must be emptied before the first hook run, or a registration already on the machine
    // would hide the missing case.
    test::ScopedEmptyRegistryKey empty("Software\\Classes\\kestrelbloom");
    framework::App app({kExecutable, "--installer-filename", "Kestrelbloom-Setup--setup--my-mix-rack.EXE"}, kExecutable);
    std::vector<std::string> heard;
    // Registered before the hook, which announces the link while it runs.
    app.deep_link().on_open_url([&](const std::vector<std::string>& urls) { heard.insert(heard.end(), urls.begin(), urls.end()); });
    ASSERT_TRUE(setup_deep_link_handoff(app.handle()));
    EXPECT_EQ(command_value(), "\"C:\\Program Files\\Kestrelbloom Manager\\kestrelbloom.exe\" \"%1\"");
    EXPECT_EQ(heard, std::vector<std::string>{"kestrelbloom://setup/my-mix-rack?action=import"});

    // The first registration is still stored here, so this run has to replace a command that names
    // another path.
    framework::App moved({"D:\\Apps\\kestrelbloom.exe"}, "D:\\Apps\\kestrelbloom.exe");
    ASSERT_TRUE(setup_deep_link_handoff(moved.handle()));
    EXPECT_EQ(command_value(), "\"D:\\Apps\\kestrelbloom.exe\" \"%1\"");
}

}  // namespace
}  // namespace kb
