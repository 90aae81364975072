/*
 * Tests the walks over a plug-in bundle folder: adding up its size, looking for an entry by name,
 * and collecting module files for one architecture. Each test builds a small tree in a temporary
 * folder and compares the result with it. The walks treat links differently: the size counts a
 * link as itself, the name search goes through folder links, and the collection leaves a linked
 * module out. The last test runs all three on a deep tree with little stack.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "scanner/bundle_layout.hpp"
#include "scanner/small_stack.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

using test::write_file;

// The order in which a folder is listed depends on the file system, so the names are sorted. They
// are made relative with forward slashes to read the same on every system.
std::vector<std::string> names_of(const std::vector<fs::Path>& paths, const fs::Path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(base).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// The sum is 10 + 1000 + 6 = 1016. Following the link to the file outside the bundle would add
// 5000 instead of the 6 characters of "../big".
TEST(BundleLayout, FolderSizeAddsFilesAtEveryDepthAndLinksAsThemselves) {
    test::TempDir dir;
    write_file(dir / "B.vst3" / "a", std::string(10, 'a'));
    write_file(dir / "B.vst3" / "Contents" / "x86_64-win" / "B.vst3", std::string(1000, 'b'));
    write_file(dir / "big", std::string(5000, 'c'));
    ASSERT_TRUE(fs::create_symlink("../big", dir / "B.vst3" / "link"));
    auto size = folder_size(dir / "B.vst3");
    ASSERT_TRUE(size);
    // The link adds the size its own listing entry reports (the length of its target text).
    EXPECT_EQ(*size, 10u + 1000u + std::string("../big").size());
}

TEST(BundleLayout, FolderSizeOfMissingFolderFails) {
    test::TempDir dir;
    EXPECT_FALSE(folder_size(dir / "absent"));
}

// The whole name has to match, apart from case, so "x86_64-wi" finds nothing. A start path that is
// a file or is absent gives false, because this function has no way to report an error.
TEST(BundleLayout, NamedEntrySearchFindsFilesAndFoldersAtAnyDepthIgnoringCase) {
    test::TempDir dir;
    write_file(dir / "S.vst3" / "Contents" / "deep" / "X86_64-WIN" / "m.vst3", "m");
    write_file(dir / "S.vst3" / "Contents" / "arm64-win", "a file counts too");
    EXPECT_TRUE(folder_contains_named_entry(dir / "S.vst3", "x86_64-win"));
    EXPECT_TRUE(folder_contains_named_entry(dir / "S.vst3", "arm64-win"));
    EXPECT_FALSE(folder_contains_named_entry(dir / "S.vst3", "x86-win"));
    EXPECT_FALSE(folder_contains_named_entry(dir / "S.vst3", "x86_64-wi"));
    EXPECT_FALSE(folder_contains_named_entry(dir / "S.vst3" / "Contents" / "arm64-win", "m.vst3"));
    EXPECT_FALSE(folder_contains_named_entry(dir / "absent", "x86-win"));
}

TEST(BundleLayout, NamedEntrySearchFollowsFolderLinksAndSurvivesCycles) {
    test::TempDir dir;
    write_file(dir / "elsewhere" / "x86-win" / "m.clap", "m");
    ASSERT_TRUE(fs::create_dirs(dir / "S.clap" / "Contents"));
    ASSERT_TRUE(fs::create_symlink(dir / "elsewhere", dir / "S.clap" / "Contents" / "linked"));
    ASSERT_TRUE(fs::create_symlink(dir / "S.clap", dir / "S.clap" / "Contents" / "loop"));
    EXPECT_TRUE(folder_contains_named_entry(dir / "S.clap", "x86-win"));
    // A name that is not there forces the search through the whole tree, including the link back
    // to the bundle, so this call returns only if the loop is cut.
    EXPECT_FALSE(folder_contains_named_entry(dir / "S.clap", "arm64-win"));
}

// Two of the files qualify: they have the right extension, in either case, and lie at some depth
// below the wanted architecture folder. The others fail by extension, by architecture, by lying
// outside such a folder, or by being a link.
TEST(BundleLayout, ModulesAreCollectedOnlyInsideTheArchitectureFolder) {
    test::TempDir dir;
    fs::Path b = dir / "S.vst3";
    write_file(b / "Contents" / "x86_64-win" / "S.vst3", "m");
    write_file(b / "Contents" / "x86_64-win" / "nested" / "Extra.VST3", "m");
    write_file(b / "Contents" / "x86_64-win" / "S.vst3.bak", "m");
    write_file(b / "Contents" / "x86_64-win" / "S.dll", "m");
    write_file(b / "Contents" / "x86-win" / "S.vst3", "m");
    write_file(b / "Contents" / "Resources" / "S.vst3", "m");
    write_file(b / "Top.vst3", "m");
    ASSERT_TRUE(fs::create_symlink(b / "Contents" / "x86_64-win" / "S.vst3", b / "Contents" / "x86_64-win" / "L.vst3"));

    std::vector<fs::Path> modules;
    ASSERT_TRUE(collect_bundle_modules(b, "vst3", "x86_64-win", false, modules));
    EXPECT_EQ(names_of(modules, b),
              (std::vector<std::string>{"Contents/x86_64-win/S.vst3", "Contents/x86_64-win/nested/Extra.VST3"}));

    modules.clear();
    ASSERT_TRUE(collect_bundle_modules(b, "vst3", "x86-win", false, modules));
    EXPECT_EQ(names_of(modules, b), (std::vector<std::string>{"Contents/x86-win/S.vst3"}));

    modules.clear();
    // A bundle without the wanted architecture is a success with no modules, not an error.
    ASSERT_TRUE(collect_bundle_modules(b, "vst3", "arm64-win", false, modules));
    EXPECT_TRUE(modules.empty());
}

// The folder name is matched without regard to case, and arm64ec-win is accepted for arm64-win
// only; the x86 search below does not take it.
TEST(BundleLayout, Arm64SearchAlsoTakesArm64ecFolders) {
    test::TempDir dir;
    fs::Path b = dir / "S.clap";
    write_file(b / "Contents" / "ARM64EC-WIN" / "S.clap", "m");
    std::vector<fs::Path> modules;
    ASSERT_TRUE(collect_bundle_modules(b, "clap", "arm64-win", false, modules));
    EXPECT_EQ(names_of(modules, b), (std::vector<std::string>{"Contents/ARM64EC-WIN/S.clap"}));
    modules.clear();
    ASSERT_TRUE(collect_bundle_modules(b, "clap", "x86-win", false, modules));
    EXPECT_TRUE(modules.empty());
}

TEST(BundleLayout, DeepBundlesDoNotExhaustTheStack) {
    test::TempDir dir;
    fs::Path b = dir / "Deep.vst3";
    std::string relative = test::deep_relative_path(1000);
    ASSERT_TRUE(fs::create_dirs(b / "x86_64-win" / relative));
    auto module = fs::create_or_truncate(b / "x86_64-win" / relative / "Deep.vst3");
    ASSERT_TRUE(module && module->write_all("m"));
    // The results are kept outside the lambda and checked after it returns, since a failed ASSERT
    // inside would leave only the lambda and not the test.
    IoResult<std::uint64_t> size;
    bool found = false;
    std::vector<fs::Path> modules;
    IoResult<void> collected;
    test::run_on_small_stack([&] {
        size = folder_size(b);
        // The search starts below the bundle, so the only entry named Deep.vst3 is the module at
        // the very bottom and the full depth has to be walked.
        found = folder_contains_named_entry(b / "x86_64-win", "Deep.vst3");
        collected = collect_bundle_modules(b, "vst3", "x86_64-win", false, modules);
    });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 1u);
    EXPECT_TRUE(found);
    ASSERT_TRUE(collected);
    EXPECT_EQ(modules.size(), 1u);
}

}  // namespace
}  // namespace kb::scanner
