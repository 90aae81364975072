/*
 * Checks the guards a plug-in path passes through, against real folders and links in a temporary
 * directory or against plain text. Links are refused by reject_links_in_path, which looks at the
 * disk; check_relative_path and starts_with_components judge the components as written, so ".." is
 * not resolved there. Both sides are resolved first by canonical_path_starts_with, which is why a
 * link may lead into the base but not out of it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"
#include "transaction/path_guards.hpp"

namespace kb {
namespace {

const std::string kLinks = "Plugin installation paths cannot contain links or junctions.";

using test::FaultHookGuard;

TEST(RejectLinksInPath, PlainPathsAndPathsYetToBeMadePass) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "a" / "b"));
    test::write_file(dir / "a" / "b" / "file.dll", "x");
    EXPECT_TRUE(reject_links_in_path(dir / "a" / "b" / "file.dll"));
    EXPECT_TRUE(reject_links_in_path(dir / "a" / "b" / "x" / "y" / "z"));
    EXPECT_TRUE(reject_links_in_path((dir / "a" / "b").string() + "/"));
    // Here the parent is a regular file, which makes the lookup fail in another way than a missing
    // name does; that passes too.
    EXPECT_TRUE(reject_links_in_path(dir / "a" / "b" / "file.dll" / "below-a-file"));
    EXPECT_TRUE(reject_links_in_path(dir / "a" / "." / ".." / "a"));
}

TEST(RejectLinksInPath, ALinkAnywhereIsRefused) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "real" / "inner"));
    ASSERT_TRUE(fs::create_symlink(dir / "real", dir / "linked"));
    // The target is not created, so a check that followed links would take this name for a missing
    // one and let it pass.
    ASSERT_TRUE(fs::create_symlink(dir / "nowhere", dir / "real" / "dangling"));
    for (const fs::Path& path : {dir / "linked", dir / "linked" / "inner", dir / "linked" / "missing" / "more",
                                 dir / "real" / "dangling", dir / "real" / "dangling" / "x"}) {
        SCOPED_TRACE(path.string());
        auto checked = reject_links_in_path(path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), kLinks);
    }
}

TEST(RejectLinksInPath, OtherFailuresGiveTheErrorSentence) {
    test::TempDir dir;
    auto blocked = dir / "blocked";
    ASSERT_TRUE(fs::create_dirs(blocked));
    struct Case {
        IoError error;
        const char* sentence;
    };
    const Case cases[] = {
        {io_error_from_errno(EACCES), "Permission denied (os error 13)"},
        {make_windows_io_error(32), "FILE_IN_USE: Another application is using the file."},
    };
    for (const auto& c : cases) {
        FaultHookGuard guard([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            // Only the status of the parent folder fails while the path checked is the one below
            // it, so the error has to come from the walk over the leading components.
            if (op == fs::FileOp::Status && path == blocked) return c.error;
            return std::nullopt;
        });
        auto checked = reject_links_in_path(blocked / "below");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.sentence);
    }
}

TEST(CheckRelativePath, AcceptsRelativePathsAndTurnsBackslashesIntoSeparators) {
    // Apart from the backslashes the text stays as written: "a//b\" becomes "a//b/", keeping its
    // doubled separator, and "./" stays in front. Names such as "..a" or "..." only begin with
    // dots and are no parent components.
    const std::pair<const char*, const char*> accepted[] = {
        {"Plugin.dll", "Plugin.dll"},
        {"Synth/Contents/x86_64-win/Synth.vst3", "Synth/Contents/x86_64-win/Synth.vst3"},
        {"Synth\\Contents\\x86_64-win\\Synth.vst3", "Synth/Contents/x86_64-win/Synth.vst3"},
        {"./a/b.dll", "./a/b.dll"},
        {".\\a\\b.dll", "./a/b.dll"},
        {"a/./b.dll", "a/./b.dll"},
        {"..a/b..c/...", "..a/b..c/..."},
        {"a//b\\", "a//b/"},
    };
    for (const auto& [text, native] : accepted) {
        SCOPED_TRACE(text);
        auto path = check_relative_path(text);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(test::text_of(*path), native);
    }
}

TEST(CheckRelativePath, RefusesRootsPrefixesAndParentComponents) {
    // A parent component is refused even where the path would stay inside, as in "a/..", and a
    // drive prefix even without a root, as in "C:a.dll".
    for (const char* text : {"/a.dll", "\\a.dll", "C:a.dll", "c:", "C:\\a.dll", "C:/a.dll", "\\\\server\\share\\a.dll",
                             "//server/share/a.dll", "\\\\?\\C:\\a.dll", "\\\\?\\UNC\\s\\sh\\a", "\\\\.\\COM1", "..",
                             "../a.dll", "a/../b.dll", "a\\..\\..\\b.dll", "a/..", "./.."}) {
        SCOPED_TRACE(text);
        auto path = check_relative_path(text);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), std::string("Unsafe relative path: ") + text);
    }
}

TEST(StartsWithComponents, ComponentWiseAsWritten) {
    // "/a/Synth" begins with the text "/a/Syn" but its second component differs, so it is outside;
    // a trailing separator on the base adds no component.
    const struct {
        const char* path;
        const char* base;
        bool inside;
    } cases[] = {
        {"/a/Syn", "/a/Syn", true},     {"/a/Syn/x", "/a/Syn", true},  {"/a/Syn/x", "/a/Syn/", true},
        {"/a/Synth", "/a/Syn", false},  {"/a", "/a/Syn", false},       {"/a/Syn/x", "/", true},
        {"/a/syn/x", "/a/Syn", false},  {"/a/../a/Syn", "/a/Syn", false},
    };
    for (const auto& c : cases) EXPECT_EQ(starts_with_components(c.path, c.base), c.inside) << c.path << " ~ " << c.base;
}

TEST(CanonicalPathStartsWith, ComponentWiseOnResolvedPaths) {
    test::TempDir dir;
    auto base = dir / "Syn";
    ASSERT_TRUE(fs::create_dirs(base / "inner"));
    ASSERT_TRUE(fs::create_dirs(dir / "Synth"));
    ASSERT_TRUE(fs::create_dirs(dir / "outside"));
    ASSERT_TRUE(fs::create_symlink(base, dir / "base-link"));
    // Written out, this lies below the base; resolved, it is "outside", so only a check on
    // resolved paths turns it away.
    ASSERT_TRUE(fs::create_symlink(dir / "outside", base / "escape"));

    EXPECT_TRUE(canonical_path_starts_with(base, base));
    EXPECT_TRUE(canonical_path_starts_with(base / "inner", base));
    EXPECT_TRUE(canonical_path_starts_with(base / "inner" / ".." / "inner", base));
    EXPECT_TRUE(canonical_path_starts_with(base / "inner", dir / "base-link"));
    EXPECT_TRUE(canonical_path_starts_with(dir / "base-link" / "inner", base));
    EXPECT_FALSE(canonical_path_starts_with(dir / "Synth", base));
    EXPECT_FALSE(canonical_path_starts_with(base / "escape", base));
    EXPECT_FALSE(canonical_path_starts_with(dir.path(), base));
    // A path that cannot be resolved, on either side, counts as not inside.
    EXPECT_FALSE(canonical_path_starts_with(base / "gone", base));
    EXPECT_FALSE(canonical_path_starts_with(base / "inner", dir / "gone"));
    EXPECT_TRUE(canonical_path_starts_with(base / "inner", "/"));
}

}  // namespace
}  // namespace kb
