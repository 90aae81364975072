/*
 * Checks which plugin folders count as protected, by building a temporary tree and pointing the
 * ProgramFiles variables at it. The variables have to be set before the calls, because the roots
 * are derived from them at call time. A path is resolved through its links and then compared with
 * the resolved roots, and one that cannot be resolved fails the whole list. With the elevated flag
 * set, the answers are false even for such paths.
 */
#include <gtest/gtest.h>

#include "elevated_helper/helper_fixture.hpp"
#include "model/protected_locations.hpp"

namespace kb {
namespace {

using test::ScopedEnv;

TEST(ProtectedLocations, AnswersByCanonicalComponents) {
    test::TempDir dir;
    const auto root = dir / "Program Files";
    std::filesystem::create_directories(root / "Common Files" / "VST3");
    std::filesystem::create_directories(dir / "Program Files Extra");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(root / "Common Files", dir / "junction-in");
    std::filesystem::create_directory_symlink(dir / "elsewhere", root / "junction-out");
    // The trailing slash must make no difference, and a root that does not exist, like the second
    // one, adds nothing to the list.
    ScopedEnv program_files("ProgramFiles", root.string() + "/");
    ScopedEnv program_files_x86("ProgramFiles(x86)", (dir / "missing").string());

    // "Program Files Extra" begins with the root's text but is another folder, so a plain prefix
    // comparison would get it wrong. For the two links the target decides, and folders that do not
    // exist yet take the answer of the existing part above them.
    const struct {
        std::filesystem::path path;
        bool protected_folder;
    } cases[] = {
        {root, true},
        {root / "Common Files" / "VST3", true},
        {root / "Common Files" / "VST3" / "new" / "deeper" / "still", true},
        {dir / "Program Files" / "." / "Common Files" / ".." / "Common Files", true},
        {dir / "Program Files Extra", false},
        {dir / "Program Files Extra" / "VST3", false},
        {dir / "junction-in" / "VST3", true},
        {root / "junction-out" / "VST3", false},
        {dir / "elsewhere", false},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path.string());
    auto flags = protected_plugin_path_flags(paths, false);
    ASSERT_TRUE(flags) << flags.error();
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*flags)[i], cases[i].protected_folder) << paths[i];

    EXPECT_EQ(protected_plugin_roots(), std::vector<fs::Path>{fs::canonical(root).value()});
    EXPECT_EQ(any_path_in_protected_roots({(dir / "elsewhere").string(), (root / "x").string()}, protected_plugin_roots()), true);
    EXPECT_EQ(any_path_in_protected_roots({(dir / "elsewhere").string()}, protected_plugin_roots()), false);
    EXPECT_EQ(protected_plugin_path_flags({}, false).value(), std::vector<bool>{});
}

TEST(ProtectedLocations, ResolutionFailuresAndTheElevatedAnswer) {
    test::TempDir dir;
    ScopedEnv program_files("ProgramFiles", std::nullopt);
    ScopedEnv program_files_x86("ProgramFiles(x86)", std::nullopt);
    EXPECT_TRUE(protected_plugin_roots().empty());
    EXPECT_EQ(protected_plugin_path_flags({dir.path().string()}, false).value(), std::vector<bool>{false});
    // The first path alone gives false, but the second cannot be resolved and its error replaces
    // both answers.
    EXPECT_EQ(protected_plugin_path_flags({dir.path().string(), "relative/missing"}, false).error(),
              "Destination folder is incomplete.");
    EXPECT_EQ(resolve_plugin_location("").error(), "Destination folder is incomplete.");
    // The link points to itself, so following it ends in the system's loop error.
    std::filesystem::create_directory_symlink(dir / "loop", dir / "loop");
    auto looped = resolve_plugin_location(dir / "loop" / "VST3");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "Could not resolve the plugin location: Too many levels of symbolic links (os error 40)");
    // An elevated process needs no helper: every path, even one that cannot resolve, is false.
    EXPECT_EQ(protected_plugin_path_flags({"relative/missing", ""}, true).value(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace kb
