#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/deep_link_handoff.hpp"

namespace kb {
namespace {

// Sixteen hex digits repeated four times give the 64 that a comparison selection requires.
const std::string kVersion64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the only argument shape that can carry a link: the option followed by one file name.
std::optional<std::string> link_for(const std::string& file_name) {
    const std::vector<std::string> arguments{"--installer-filename", file_name};
    return build_installer_handoff_link(arguments);
}

TEST(InstallerHandoff, SetupFileNamesAndTheLinksTheyCarry) {
    // A selection has three parts joined by tildes: a slug, 64 lower-case hex digits, and a short
    // run of hex pairs. Here the last part is "0f1e", two pairs; the table's "0f1" is refused for
    // its odd length.
    const std::string comparison = "drum-buses~" + kVersion64 + "~0f1e";
    // One trailing " (number)", as browsers add to repeated downloads, is dropped before the slug
    // is checked. For "vintage-delay (2)" the slug is "vintage-delay", while in "vintage-delay (2)
    // (3)" a space and parentheses remain after the last number is dropped, and those are not slug
    // characters. The prefix and the kind are case-sensitive, but the extension is not.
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
    // The file name is printed on a mismatch, since the table has no other label to tell its rows
    // apart.
    for (const auto& c : cases) EXPECT_EQ(link_for(c.file_name), c.link) << c.file_name;
}

TEST(InstallerHandoff, TheOptionMustComeFirstWithExactlyOneValue) {
    const std::string name = "Kestrelbloom-Setup--plugin--vintage-delay.exe";
    // The name is a valid one throughout, so these lists fail only because of the option's
    // spelling, its position or the number of values.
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
    // Fourteen digits, or seven pairs, still pass. The next line's sixteen are also whole pairs
    // and fail for length alone.
    EXPECT_TRUE(is_comparison_selection("a~" + kVersion64 + "~" + std::string(14, 'f')));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~" + std::string(16, 'f')));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~0"));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~0F"));
    // Dropping the first character leaves 63 digits, one short of the required length.
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64.substr(1) + "~00"));
    EXPECT_FALSE(is_comparison_selection("a~" + kVersion64 + "~00~00"));
    EXPECT_FALSE(is_comparison_selection("A~" + kVersion64 + "~00"));
    // Without the first tilde the slug and the digits run together and only two parts remain.
    EXPECT_FALSE(is_comparison_selection("a" + kVersion64 + "~00"));
    // A slug may begin with a digit and may end in hyphens. The table above shows that it may not
    // begin with a hyphen.
    EXPECT_TRUE(is_catalog_slug("0-a--"));
    EXPECT_FALSE(is_catalog_slug(""));
    EXPECT_FALSE(is_catalog_slug("a_b"));
    // The extension is passed without its dot and compared without regard to case.
    EXPECT_TRUE(has_exe_extension("eXe"));
    EXPECT_FALSE(has_exe_extension("ex"));
}

}  // namespace
}  // namespace kb
