/*
 * Calls the shell commands directly, in-process, to pin down what counts as accepted installer
 * terms, the shape of the greeting, and the refusal to uninstall a scanned plugin. The tests that
 * depend on stored state create a temporary directory and redirect the user's folders into it
 * before the first call, so the order of those two declarations matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/app.hpp"
#include "lib/commands_shell.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

constexpr const char* kKey = "Software\\Kestrelbloom\\Manager";
constexpr const char* kName = "AcceptedDesktopTerms";

TEST(AcceptedInstallerTerms, OnlyTheStringOneCounts) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    EXPECT_FALSE(accepted_installer_terms());  // no key at all

    // The match is exact. Surrounding spaces, a second digit or a trailing UTF-8 letter after the
    // 1 turn the answer to false.
    const struct {
        const char* text;
        bool accepted;
    } strings[] = {
        {"1", true}, {"0", false}, {"", false}, {"1 ", false}, {" 1", false}, {"11", false}, {"yes", false},
        {"true", false}, {"1234567", false}, {"12345678", false}, {"1\xC3\xA9", false},
    };
    for (const auto& s : strings) {
        ASSERT_TRUE(registry::set_string(kKey, kName, s.text));
        EXPECT_EQ(accepted_installer_terms(), s.accepted) << '"' << s.text << '"';
    }

    // The number 1 stored as a DWORD replaces the last string, which shows that the value's type
    // counts as well as its content.
    ASSERT_TRUE(registry::set_value(kKey, kName, {registry::ValueType::Dword, {}, 1}));
    EXPECT_FALSE(accepted_installer_terms());
}

TEST(Greet, TheGreetingNamesTheCaller) {
    std::string greeting = greet("Ann");
    EXPECT_NE(greeting.find("Ann"), std::string::npos);
    EXPECT_EQ(greeting.find('\n'), std::string::npos);
}

TEST(UninstallScannedPlugin, NeverSucceedsAndTouchesNoFile) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    test::write_file(dir / "Plugins" / "Reverb.dll", "MZ");
    framework::App app({"kestrelbloom"}, "/opt/kestrelbloom/kestrelbloom");
    // Passing true as the last argument does not get past the refusal.
    auto outcome = uninstall_scanned_plugin(app.handle(), {(dir / "Plugins" / "Reverb.dll").string()}, true);
    EXPECT_EQ(outcome, fail("Scanned plugins cannot be deleted directly. Only a Kestrelbloom installation with a verified "
                            "restore package can be uninstalled."));
    EXPECT_TRUE(fs::status(dir / "Plugins" / "Reverb.dll").has_value());
    // The refused call must not even create the application data directory.
    EXPECT_FALSE(fs::status(dir / "appdata" / "com.kestrelbloom.manager").has_value());

    // The stored lists are read first: a damaged inventory answers with the reader's text.
    test::write_file(dir / "appdata" / "com.kestrelbloom.manager" / "inventory.json", "[] x");
    // Column 4 is the x: the two brackets and the space fill columns 1 to 3.
    EXPECT_EQ(uninstall_scanned_plugin(app.handle(), {}, false), fail("trailing characters at line 1 column 4"));
    EXPECT_TRUE(fs::status(dir / "Plugins" / "Reverb.dll").has_value());
}

}  // namespace
}  // namespace kb
