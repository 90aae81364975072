/*
 * Checks how a list of relative file names becomes an installation plan with full source and
 * destination paths, a conflict flag for each file and an overall status. Each test lays out a
 * package folder through the fixture, prepares the destination as needed and then inspects the
 * plan or the exact error sentence. Planning only looks at the disk: even after refused plans the
 * destination folder has not been created.
 */
#include "transaction/installation_plan.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::InstallFixture;

TEST(InstallationPlan, PlansEveryFileInOrderWithCanonicalRoots) {
    InstallFixture fx(test::PackageFiles{{"Synth.vst3/Contents/x86_64-win/Synth.vst3", "binary"}, {"Synth.clap", "clap"}});
    std::filesystem::create_directories(fx.destination());
    // A file already present under the planned name is what makes the second entry a conflict; the
    // first has nothing in its place.
    test::write_file(fx.destination() / "Synth.clap", "older");
    // Reached through a link: the plan names the canonical folders.
    std::filesystem::create_directory_symlink(fx.package(), fx.root() / "pkg-link");

    // The first name uses backslashes; the plan must hold it with forward slashes in the relative
    // path and in both full paths.
    auto plan = build_installation_plan(fx.root() / "pkg-link", fx.destination(),
                                        {"Synth.vst3\\Contents\\x86_64-win\\Synth.vst3", "Synth.clap"});
    ASSERT_TRUE(plan) << plan.error();
    std::string root = fs::path_text(std::filesystem::canonical(fx.package()));
    std::string destination = fs::path_text(std::filesystem::canonical(fx.destination()));
    EXPECT_EQ(plan->source_root, root);
    EXPECT_EQ(plan->destination_root, destination);
    ASSERT_EQ(plan->files.size(), 2u);
    EXPECT_EQ(plan->files[0].relative_path, "Synth.vst3/Contents/x86_64-win/Synth.vst3");
    EXPECT_EQ(plan->files[0].source_path, root + "/Synth.vst3/Contents/x86_64-win/Synth.vst3");
    EXPECT_EQ(plan->files[0].destination_path, destination + "/Synth.vst3/Contents/x86_64-win/Synth.vst3");
    EXPECT_FALSE(plan->files[0].conflict);
    EXPECT_TRUE(plan->files[1].conflict);
    EXPECT_EQ(plan->conflict_count, 1u);
    // One conflict among the files is enough to move the whole plan out of the ready state.
    EXPECT_EQ(plan->status, "conflicts-require-review");
}

TEST(InstallationPlan, MissingDestinationKeepsTheCallersFormAndEmptyListIsReady) {
    InstallFixture fx;
    // This folder does not exist, so there is no canonical form to look up. The path must come
    // back as given, with its ".." still in it.
    auto destination = fx.root() / "not" / ".." / "yet";
    auto plan = build_installation_plan(fx.package(), destination, {});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->destination_root, destination.string());
    EXPECT_TRUE(plan->files.empty());
    EXPECT_EQ(plan->conflict_count, 0u);
    EXPECT_EQ(plan->status, "ready-for-confirmation");
}

TEST(InstallationPlan, FolderAtDestinationAndRepeatedFilesAreConflicts) {
    InstallFixture fx(test::PackageFiles{{"a.dll", "a"}});
    // A folder under the file's name blocks the copy just as a file would, so it counts as a
    // conflict too.
    std::filesystem::create_directories(fx.destination() / "a.dll");
    auto plan = build_installation_plan(fx.package(), fx.destination(), {"a.dll", "a.dll"});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->files.size(), 2u);
    EXPECT_EQ(plan->files[0], plan->files[1]);
    // The repeated name is kept as two equal entries and each is counted, so one folder on disk
    // gives a count of 2.
    EXPECT_EQ(plan->conflict_count, 2u);
}

TEST(InstallationPlan, RefusalsEndThePlan) {
    InstallFixture fx(test::PackageFiles{{"a.dll", "a"}, {"folder/b.dll", "b"}});
    test::write_file(fx.root() / "file", "x");
    struct Case {
        std::filesystem::path root;
        std::string relative;
        std::string sentence;
    };
    // The first five cases break on the file name, the last two on the package root. An existing
    // folder and a missing file get different sentences, and an unsafe name is quoted as the
    // caller wrote it, backslashes included. "C:a.dll" has no separator, yet on Windows it names a
    // file relative to drive C's current folder.
    std::vector<Case> cases = {
        {fx.package(), "folder", "Staged file is missing: folder"},
        {fx.package(), "missing.dll", "Could not read the staged plugin: " + test::os_error_text(ENOENT, 2)},
        {fx.package(), "..\\a.dll", "Unsafe relative path: ..\\a.dll"},
        {fx.package(), "/etc/passwd", "Unsafe relative path: /etc/passwd"},
        {fx.package(), "C:a.dll", "Unsafe relative path: C:a.dll"},
        {fx.root() / "file", "a.dll", "Extracted staging path is not a folder."},
        {fx.root() / "gone", "a.dll", "Could not locate extracted staging folder: " + test::os_error_text(ENOENT, 2)},
    };
    for (const Case& c : cases) {
        // A good file comes first in each list, so the test shows that one bad entry refuses the
        // whole plan and does not return a shorter one.
        auto plan = build_installation_plan(c.root, fx.destination(), {"a.dll", c.relative});
        ASSERT_FALSE(plan) << c.relative;
        EXPECT_EQ(plan.error(), c.sentence);
    }
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));
}

TEST(InstallationPlan, LeadingDotComponentIsAccepted) {
    InstallFixture fx(test::PackageFiles{{"a.dll", "a"}});
    auto plan = build_installation_plan(fx.package(), fx.destination(), {"./a.dll"});
    ASSERT_TRUE(plan) << plan.error();
    // The leading "./" is accepted and also kept in the stored relative path; it is not tidied
    // away.
    EXPECT_EQ(plan->files[0].relative_path, "./a.dll");
}

}  // namespace
}  // namespace kb
