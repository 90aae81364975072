#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "lib/deep_link_handoff.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

const std::string kVersion64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::optional<std::string> link_for(const std::string& file_name) {
    const std::vector<std::string> arguments{"--installer-filename", file_name};
    return build_installer_handoff_link(arguments);
}

TEST(InstallerHandoff, SetupFileNamesAndTheLinksTheyCarry) {
    const std::string comparison = "drum-buses~" + kVersion64 + "~0f1e";
    const struct {
        std::string file_name;
        std::optional<std::string> link;
    } cases[] = {
        {"Kestrelbloom-Setup--plugin--vintage-delay.exe", "kestrelbloom://plugin/vintage-delay?action=install"},
        {"Kestrelbloom-Setup--plugin--vintage-delay (2).exe", "kestrelbloom://plugin/vintage-delay?action=install"},
        {"Kestrelbloom-Setup--plugin--vintage-delay (2) (3).exe", std::nullopt},
        {"Kestrelbloom-Setup--setup--my-mix-rack.EXE", "kestrelbloom://setup/my-mix-rack?action=import"},
        {"Kestrelbloom-Setup--setup--x.exe", "kestrelbloom://setup/x?action=import"},
        {"Kestrelbloom-Setup--plugin--a--b.exe", "kestrelbloom://plugin/a--b?action=install"},
        {"Kestrelbloom-Setup--comparison--" + comparison + ".exe", "kestrelbloom://comparison/" + comparison + "?action=install"},
        {"Kestrelbloom-Setup--comparison--drum-buses~" + kVersion64 + "~0f1.exe", std::nullopt},
        {"Kestrelbloom-Setup--comparison--drum-buses~" + kVersion64 + "~0123456789abcdef.exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--Vintage-Delay.exe", std::nullopt},
        {"Kestrelbloom-Setup--Plugin--vintage-delay.exe", std::nullopt},
        {"kestrelbloom-setup--plugin--vintage-delay.exe", std::nullopt},
        {"Kestrelbloom-Setup--theme--dark.exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--.exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay (copy).exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay.msi", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay.exe.exe", std::nullopt},
        {"C:\\Downloads\\Kestrelbloom-Setup--plugin--vintage-delay.exe", std::nullopt},
        {"Install dBlue Crusher.exe", "kestrelbloom://plugin/illformed-dblue-crusher?action=install&crusher-setup=1"},
        {"Install DeepLoo Crusher (3).exe", "kestrelbloom://plugin/illformed-dblue-crusher?action=install&crusher-setup=1"},
        {"install dblue crusher.exe", std::nullopt},
        // Edges of the rules behind the table.
        {"Kestrelbloom-Setup--plugin--" + std::string(120, 'a') + ".exe",
         "kestrelbloom://plugin/" + std::string(120, 'a') + "?action=install"},
        {"Kestrelbloom-Setup--plugin--" + std::string(121, 'a') + ".exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--trailing-.exe", "kestrelbloom://plugin/trailing-?action=install"},
        {"Kestrelbloom-Setup--plugin---leading.exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay.ex", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay ().exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-delay (12).exe", "kestrelbloom://plugin/vintage-delay?action=install"},
        {"Kestrelbloom-Setup--plugin--vintage-delay (1a).exe", std::nullopt},
        {"Kestrelbloom-Setup--pluginvintage-delay.exe", std::nullopt},
        {"Kestrelbloom-Setup--plugin--vintage-d\xC3\xA9lay.exe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(link_for(c.file_name), c.link) << c.file_name;
}

TEST(InstallerHandoff, TheOptionMustComeFirstWithExactlyOneValue) {
    const std::string name = "Kestrelbloom-Setup--plugin--vintage-delay.exe";
    const std::vector<std::vector<std::string>> no_link = {
        {},
        {"--installer-filename"},
        {"--installer-filename", name, name},
        {"kestrelbloom://plugin/x", "--installer-filename", name},
        {"--Installer-Filename", name},
    };
    for (const auto& arguments : no_link) EXPECT_EQ(build_installer_handoff_link(arguments), std::nullopt);
}

TEST(InstallerHandoff, ComparisonSelectionsAndSlugs) {
    EXPECT_TRUE(is_comparison_selection("a~" + kVersion64 + "~00"));
    EXPECT_TRUE(is_comparison_selection("a~" + kVersion64 + "~" + std::string(14, 'f')));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~" + std::string(16, 'f')));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~0"));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~0F"));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64.substr(1) + "~00"));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~00~00"));
    EXPECT_FALSE(is_comparison_selection("A~" + kVersion64 + "~00"));
    EXPECT_FALSE(is_comparison_selection("a" + kVersion64 + "~00"));
    EXPECT_TRUE(is_catalog_slug("0-a--"));
    EXPECT_FALSE(is_catalog_slug(""));
    EXPECT_FALSE(is_catalog_slug("a_b"));
    EXPECT_TRUE(has_exe_extension("eXe"));
    EXPECT_FALSE(has_exe_extension("ex"));
}

// ---- The setup hook against the registry stand-in ------------------------------------------

constexpr const char* kExecutable = "/opt/kestrelbloom/kestrelbloom";

// Counts the writes that reach the registry file, and optionally fails some calls.
class RegistryWatch {
public:
    explicit RegistryWatch(fs::FaultHook extra = {}) {
        fs::set_fault_hook([this, extra](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (path.parent_path().filename() == "kestrelbloom" && (op == fs::FileOp::Create || op == fs::FileOp::Rename)) ++writes_;
            return extra ? extra(op, path) : std::nullopt;
        });
    }
    ~RegistryWatch() { fs::set_fault_hook({}); }
    int writes() const { return writes_; }

private:
    int writes_ = 0;
};

std::string command_value() {
    auto value = registry::get_value("Software\\Classes\\kestrelbloom\\shell\\open\\command", "");
    return value && *value ? (*value)->string : std::string("<absent>");
}

struct SetupFixture : ::testing::Test {
    test::TempDir dir;
    test::ScopedUserFolders folders{dir.path()};
};

TEST_F(SetupFixture, TheSchemeIsRegisteredWhenMissingAndTheHandoffNotifiesTheLink) {
    framework::App app({kExecutable, "--installer-filename", "Kestrelbloom-Setup--setup--my-mix-rack.EXE"}, kExecutable);
    std::vector<std::string> heard;
    app.deep_link().on_open_url([&](const std::vector<std::string>& urls) { heard.insert(heard.end(), urls.begin(), urls.end()); });

    ASSERT_TRUE(setup_deep_link_handoff(app.handle()));
    EXPECT_EQ(command_value(), "\"/opt/kestrelbloom/kestrelbloom\" \"%1\"");
    EXPECT_EQ(heard, std::vector<std::string>{"kestrelbloom://setup/my-mix-rack?action=import"});
    EXPECT_EQ(app.deep_link().current(), std::vector<std::string>{"kestrelbloom://setup/my-mix-rack?action=import"});
}

TEST_F(SetupFixture, ARegistrationThatIsAlreadyRightIsNotWrittenAgain) {
    framework::App first({kExecutable}, kExecutable);
    ASSERT_TRUE(setup_deep_link_handoff(first.handle()));

    framework::App second({kExecutable, "--installer-filename", "not-a-setup.exe"}, kExecutable);
    int heard = 0;
    second.deep_link().on_open_url([&](const std::vector<std::string>&) { ++heard; });
    RegistryWatch watch;
    ASSERT_TRUE(setup_deep_link_handoff(second.handle()));
    EXPECT_EQ(watch.writes(), 0);
    EXPECT_EQ(heard, 0);
}

TEST_F(SetupFixture, ARegistrationForAnotherExecutableIsRepaired) {
    framework::App old_place({"/old/kestrelbloom"}, "/old/kestrelbloom");
    ASSERT_TRUE(setup_deep_link_handoff(old_place.handle()));
    ASSERT_EQ(command_value(), "\"/old/kestrelbloom\" \"%1\"");

    framework::App moved({kExecutable}, kExecutable);
    RegistryWatch watch;
    ASSERT_TRUE(setup_deep_link_handoff(moved.handle()));
    EXPECT_GT(watch.writes(), 0);
    EXPECT_EQ(command_value(), "\"/opt/kestrelbloom/kestrelbloom\" \"%1\"");
}

TEST_F(SetupFixture, AFailedRegistrationEndsTheHookWithItsDetails) {
    framework::App app({kExecutable}, kExecutable);
    RegistryWatch watch([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Rename) return io_error_from_errno(ENOSPC);
        return std::nullopt;
    });
    auto setup = setup_deep_link_handoff(app.handle());
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(),
              "Kestrelbloom could not register its kestrelbloom:// handoff. Reinstall the manager or contact support. "
              "Details: No space left on device (os error 28)");
}

TEST_F(SetupFixture, ARegistrationThatCannotBeConfirmedEndsTheHook) {
    framework::App app({kExecutable, "--installer-filename", "Kestrelbloom-Setup--plugin--x.exe"}, kExecutable);
    int heard = 0;
    app.deep_link().on_open_url([&](const std::vector<std::string>&) { ++heard; });
    // Once the open command is on disk, the registry can no longer be read.
    RegistryWatch watch([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op != fs::FileOp::Open || path.filename() != "registry.json") return std::nullopt;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("shell\\\\open\\\\command") != std::string::npos) return io_error_from_errno(EIO);
        return std::nullopt;
    });
    auto setup = setup_deep_link_handoff(app.handle());
    ASSERT_FALSE(setup.has_value());
    EXPECT_EQ(setup.error(), "Kestrelbloom could not verify its kestrelbloom:// registration after installation.");
    EXPECT_EQ(heard, 0);
}

}  // namespace
}  // namespace kb
