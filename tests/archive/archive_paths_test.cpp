/*
 * Pins down how entry names from an archive are normalized, refused, compared and classified,
 * using strings and hand-made ZipEntry values without opening an archive. Most tests run a table
 * of names against expected results and print the name when a case fails. The tests share no state
 * and can run in any order. Together they separate two uses of a name: the normalized path, which
 * may be refused, and the comparison key, which is given even for a climbing path.
 */
#include "archive/archive_paths.hpp"

#include <gtest/gtest.h>

namespace kb::archive {
namespace {

// The name is a std::string and not a C string because one case holds a NUL byte in its middle,
// which would cut a C string short.
struct SafeCase {
    std::string name;
    const char* safe;  // nullptr: unsafe
};

// Accepted names lose empty and "." components and a trailing slash, and backslashes become
// slashes, while case and UTF-8 bytes stay as they were. A ".." is refused even where it would
// stay inside the archive, as in "a/../b.dll".
TEST(SafeZipEntryPath, WindowsGrammarDecidesWhatIsSafe) {
    const SafeCase cases[] = {
        {"Plugin.dll", "Plugin.dll"},
        {"./dir/./Plugin.dll", "dir/Plugin.dll"},
        {"dir\\sub\\Plugin.dll", "dir/sub/Plugin.dll"},
        {"dir//Plugin.dll", "dir/Plugin.dll"},
        {"Synth.VST3/Contents/", "Synth.VST3/Contents"},
        {"./", ""},
        {"Caf\xC3\xA9 \xE2\x80\x94 Synth.dll", "Caf\xC3\xA9 \xE2\x80\x94 Synth.dll"},
        {"a/../b.dll", nullptr},
        {"../evil.dll", nullptr},
        {"dir/..", nullptr},
        {"/x.dll", nullptr},
        {"\\x.dll", nullptr},
        {"C:x.dll", nullptr},
        {"C:\\x.dll", nullptr},
        {"c:/x.dll", nullptr},
        {"\\\\server\\share\\x.dll", nullptr},
        {"//server/share/x.dll", nullptr},
        {"\\\\?\\C:\\x.dll", nullptr},
        {"\\\\.\\COM1", nullptr},
        {"x.dll.", nullptr},
        {"x.dll ", nullptr},
        {"dir./x.dll", nullptr},
        {"dir /x.dll", nullptr},
        {"...", nullptr},
        {"bad|name.dll", nullptr},
        {"bad\"name.dll", nullptr},
        {"bad*name.dll", nullptr},
        {"bad:name.dll", nullptr},
        {"bad<name.dll", nullptr},
        {"bad>name.dll", nullptr},
        {"bad?name.dll", nullptr},
        {"tab\tname.dll", nullptr},
        {"del\x7Fname.dll", nullptr},
        {"c1\xC2\x85name.dll", nullptr},
        {std::string("nul\0.dll", 8), nullptr},
        {"", nullptr},
        {".", nullptr},
        {"./.", nullptr},
    };
    for (const auto& c : cases) {
        // The trailing slash decides whether a name is passed as a folder, which holds here for
        // "Synth.VST3/Contents/" and "./". The test for an empty name must come first, since
        // back() on an empty string is undefined.
        auto safe = normalize_archive_path(c.name, !c.name.empty() && c.name.back() == '/');
        if (c.safe) {
            // ASSERT stops the test here, because the next line dereferences the optional.
            ASSERT_TRUE(safe.has_value()) << c.name;
            EXPECT_EQ(*safe, c.safe) << c.name;
        } else {
            EXPECT_FALSE(safe.has_value()) << c.name << " gave " << safe.value_or("");
        }
    }
}

// The same text can be valid or not depending on the folder flag. This is also why "." and "./."
// are refused in the table above: without a trailing slash they are passed as files.
TEST(SafeZipEntryPath, FolderWithoutComponentIsTheFolderItselfButAFileIsUnsafe) {
    EXPECT_EQ(normalize_archive_path("./", true), "");
    EXPECT_EQ(normalize_archive_path("./", false), std::nullopt);
}

TEST(SafeZipEntryPath, UnixSymbolicLinksAreUnsafe) {
    ZipEntry link;
    link.name = "Plugin.dll";
    link.creator_system = kZipSystemUnix;
    // The upper 16 bits hold the Unix mode in octal: type 0120000 is a symbolic link and 0100000,
    // used below, a regular file.
    link.external_attributes = 0120777u << 16;
    EXPECT_EQ(safe_zip_entry_path(link), std::nullopt);
    ZipEntry file = link;
    file.external_attributes = 0100644u << 16;
    EXPECT_EQ(safe_zip_entry_path(file), "Plugin.dll");
    ZipEntry from_windows = link;
    // The link bits are unchanged, but with another creator system they are not read as a Unix
    // mode, so the entry is accepted.
    from_windows.creator_system = 0;
    EXPECT_EQ(safe_zip_entry_path(from_windows), "Plugin.dll");
}

// The key keeps "..": "a/../B" becomes "a/../b" and is not refused. A key therefore serves to
// compare names and does not show that a path may be written.
TEST(ArchivePathKey, FoldsSeparatorsEmptyAndDotComponentsAndCase) {
    EXPECT_EQ(archive_path_key("Synth.VST3/"), "synth.vst3");
    EXPECT_EQ(archive_path_key(".\\Dir\\\\./Plugin.DLL"), "dir/plugin.dll");
    EXPECT_EQ(archive_path_key("a/../B"), "a/../b");
    EXPECT_EQ(archive_path_key(""), "");
}

// The folder flag matters as much as the extension: a folder ending in .dll has no format, while
// .vst3 and .clap may be either. A .clap file inside a .clap folder has none of its own.
TEST(ArchivePathFormat, NamesTheFormatOfAPath) {
    struct Case {
        const char* path;
        bool is_directory;
        std::optional<PluginFormat> format;
    };
    const Case cases[] = {
        {"Synth.dll", false, PluginFormat::Vst2},
        {"Synth.DLL", false, PluginFormat::Vst2},
        {"Synth.dll/", true, std::nullopt},
        {"Synth.vst3", false, PluginFormat::Vst3},
        {"Synth.vst3/", true, PluginFormat::Vst3},
        {"Synth.clap", false, PluginFormat::Clap},
        {"Synth.clap/", true, PluginFormat::Clap},
        {"Synth.clap/Synth.clap", false, std::nullopt},
        {"Manual.pdf", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_path_format(c.path, c.is_directory), c.format) << c.path;
}

// The first matching component wins, so the inner Synth.vst3 stays in rest, and folders before the
// bundle stay in root. When the bundle is the last component, rest is empty.
TEST(Vst3Bundle, SplitsAtTheFirstBundleComponent) {
    auto split = split_vst3_bundle_path("Synth/Synth.VST3/Contents/x86_64-win/Synth.vst3");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->root, "Synth/Synth.VST3");
    EXPECT_EQ(split->rest, "Contents/x86_64-win/Synth.vst3");
    auto last = split_vst3_bundle_path("Synth.vst3");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->rest, "");
    EXPECT_FALSE(split_vst3_bundle_path(".vst3/x"));  // five characters are not a bundle
    EXPECT_FALSE(split_vst3_bundle_path("Synth/Plugin.dll"));
}

// Contents, the architecture folder and the module must follow the bundle directly, so an extra
// Resources level gives no root. Case is ignored, and the module's name may differ from the
// bundle's, as Other.VST3 does.
TEST(Vst3Bundle, ModuleRootNeedsContentsAKnownArchitectureAndAModule) {
    struct Case {
        const char* path;
        const char* root;
    };
    const Case cases[] = {
        {"Synth.vst3/Contents/x86_64-win/Synth.vst3", "Synth.vst3"},
        {"A/Synth.vst3/contents/X86-WIN/Other.VST3", "A/Synth.vst3"},
        {"Synth.vst3/Contents/arm64-win/Synth.vst3", "Synth.vst3"},
        {"Synth.vst3/Contents/arm64ec-win/Synth.vst3", "Synth.vst3"},
        {"Synth.vst3/Contents/x64/Synth.vst3", nullptr},
        {"Synth.vst3/Contents/x86_64-win/.vst3", nullptr},
        {"Synth.vst3/Contents/x86_64-win/Synth.dll", nullptr},
        {"Synth.vst3/Contents/Resources/x86_64-win/Synth.vst3", nullptr},
        {"Synth.vst3/Contents/x86_64-win", nullptr},
    };
    for (const auto& c : cases) {
        auto root = vst3_bundle_module_root(c.path);
        if (c.root) EXPECT_EQ(root, std::optional<std::string>(c.root)) << c.path;
        else EXPECT_EQ(root, std::nullopt) << c.path;
    }
}

// The __MACOSX folder counts at any depth and in any case. A file needs both characters of the
// "._" prefix; a single dot or underscore is not enough.
TEST(ArchiveMetadata, MacFolderAndAppleDoubleFiles) {
    EXPECT_TRUE(is_archive_metadata_path("__MACOSX/Synth/Synth.dll"));
    EXPECT_TRUE(is_archive_metadata_path("Synth/__macosx/x"));
    EXPECT_TRUE(is_archive_metadata_path("Synth/._Synth.dll"));
    EXPECT_FALSE(is_archive_metadata_path("Synth/_Synth.dll"));
    EXPECT_FALSE(is_archive_metadata_path("Synth/.Synth.dll"));
    EXPECT_FALSE(is_archive_metadata_path("Synth/."));
}

}  // namespace
}  // namespace kb::archive
