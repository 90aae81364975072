// Path keys, "lies within", the component guard, recorded paths, folder choice, listing and
// the removal of emptied folders, on Windows-form texts and on real folders.
#include <cerrno>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "folder_change/folder_paths.hpp"
#include "platform/name_rules.hpp"
#include "support/temp_dir.hpp"

namespace kb::folder_change {
namespace {

namespace stdfs = std::filesystem;

// One row of the key table. The key is written in its full lower-case form, and where names ignore
// letter case the test passes it through fs::name_key first, so one table serves both kinds of
// system.
struct KeyCase {
    std::string path;
    std::string key;
};

// Where names ignore letter case the key is the file system's own name key, so it matches
// exactly the names the file system matches; elsewhere it is the full Unicode lower-case
// mapping.
TEST(FolderPathKey, FoldsSeparatorsPrefixesAndCase) {
    // A trailing separator goes even on a drive root, so "C:\" becomes "c:". The long prefix goes
    // before the separators are folded into the result, which is why "\\?\c:\plugins\vst3" and
    // "C:\Plugins\VST3\" share one key.
    const std::vector<KeyCase> cases{
        {"C:\\Plugins\\VST3\\", "c:/plugins/vst3"},
        {"\\\\?\\c:\\plugins\\vst3", "c:/plugins/vst3"},
        {"C:\\", "c:"},
        {"\\\\?\\UNC\\server\\share\\x", "unc/server/share/x"},
        {"\\\\server\\share\\x", "//server/share/x"},
        {"\\\\.\\COM1", "//./com1"},
        {"//?///?/x", "//?/x"},  // the long prefix is dropped once only
        {"/home/Ann/Plugins//", "/home/ann/plugins"},
        {"C:\\Ä\\ä", "c:/ä/ä"},
    };
    for (const auto& c : cases) {
        // Only the letter mapping depends on the platform. Separators and prefixes must come out
        // as written in the table on both.
        const std::string key = fs::kNamesIgnoreCase ? fs::name_key(c.key) : c.key;
        EXPECT_EQ(folder_path_key(c.path), key) << c.path;
    }
    // A network share in long form keeps "unc/" at its start while the plain form keeps "//", so
    // the two spellings have different keys and code that compares keys takes them for different
    // folders.
    EXPECT_NE(folder_path_key("\\\\?\\UNC\\server\\share\\x"), folder_path_key("\\\\server\\share\\x"));
    // These rows hold only for the full mapping, which looks at the neighbours of a letter: the
    // last sigma of a word becomes ς, while one that stands alone becomes σ.
    if (!fs::kNamesIgnoreCase) {
        const std::vector<KeyCase> full_mapping{
            {"C:\\ΟΔΟΣ", "c:/οδος"},               // final sigma at the end of a word
            {"C:\\ΟΔΟΣ ΣΑΣ\\Σ", "c:/οδος σας/σ"},  // a lone sigma is no word end
            {"C:\\ǅ", "c:/ǆ"},                       // a title-case letter
        };
        for (const auto& c : full_mapping) EXPECT_EQ(folder_path_key(c.path), c.key) << c.path;
    }

    // Pairs on which the two mappings disagree: NTFS maps one unit at a time with no context.
    const struct {
        // The flag is the expected answer only where the full mapping is used. Where names ignore
        // case, fs::same_name gives the answer instead.
        const char* a;
        const char* b;
        bool same_by_full_mapping;
    } disputed[] = {
        {"C:\\ΟΔΟΣ", "C:\\οδοσ", false},  // final sigma
        {"C:\\Straße", "C:\\STRAẞE", true},
        {"C:\\İstanbul", "C:\\i̇stanbul", true},  // full mapping: dotted I keeps its dot
    };
    for (const auto& c : disputed) {
        const bool same = fs::kNamesIgnoreCase ? fs::same_name(c.a, c.b) : c.same_by_full_mapping;
        // Whether the two keys are equal is compared, not their text, so this checks agreement
        // with the file system without fixing the form a key takes.
        EXPECT_EQ(folder_path_key(c.a) == folder_path_key(c.b), same) << c.a << " | " << c.b;
    }
    // Fixed answers for the per-unit mapping, so that the check does not rest on fs::same_name
    // alone: capital and small sigma match, ß and ẞ do not.
    if (fs::kNamesIgnoreCase) {
        EXPECT_EQ(folder_path_key("C:\\ΟΔΟΣ"), folder_path_key("c:\\οδοσ"));
        EXPECT_NE(folder_path_key("C:\\Straße"), folder_path_key("C:\\STRAẞE"));
    }
}

// The relative part has three outcomes: nullopt when the path lies outside the root, an empty text
// when it is the root itself, and otherwise the rest of the path.
struct WithinCase {
    std::string root;
    std::string path;
    std::optional<std::string> relative;
};

TEST(RelativePathWithin, ComparesByKeyAndKeepsThePathsSpelling) {
    // A shared beginning is not enough, because the match must end at a separator: "C:\xy" is not
    // within "C:\x". The comparison ignores case, yet "/home/ANN/vst3/Deep/Er" gives back
    // "Deep/Er" with its capitals.
    const std::vector<WithinCase> cases{
        {"C:\\x\\", "C:\\x\\y", "y"},
        {"C:\\x", "C:\\xy", std::nullopt},
        {"C:\\x", "c:\\X", ""},
        {"c:\\a", "\\\\?\\C:\\A\\b", "b"},
        {"C:\\Plugins", "C:\\Plugins2\\a", std::nullopt},
        {"C:\\a\\b", "C:\\a", std::nullopt},
        {"/home/ann/VST3", "/home/ann/VST3/Synth.vst3/Contents", "Synth.vst3/Contents"},
        {"/home/ann/VST3", "/home/ANN/vst3/Deep/Er", "Deep/Er"},
        {"/home/ann/Ä", "/home/ann/ä/x", "x"},
    };
    for (const auto& c : cases) {
        auto within = relative_path_within(fs::path_from_utf8(c.root).value(), fs::path_from_utf8(c.path).value());
        // This must stop the test on a mismatch, since the dereference of c.relative below is
        // valid only when both sides hold a value.
        ASSERT_EQ(within.has_value(), c.relative.has_value()) << c.root << " | " << c.path;
        if (within) {
            EXPECT_EQ(within->generic_string(), *c.relative) << c.root << " | " << c.path;
        }
    }
}

TEST(NormalizeRecordRelativePath, AcceptsPlainRelativeNamesOnly) {
    // Backslashes become forward slashes and letter case is kept, so this result is a relative
    // path and not a lower-case key.
    auto accepted = normalize_record_relative_path("VST3\\Foo.vst3\\Contents\\x64\\Foo.vst3");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, "VST3/Foo.vst3/Contents/x64/Foo.vst3");
    // Refused are a leading separator, an empty component ("a//b", "a/", ""), a dot component and
    // a colon anywhere, which covers both "C:foo" and "a:b/c". They share one message that does
    // not tell which rule was broken.
    for (std::string refused : {"\\Foo.dll", "a//b", "a/", "./a", "a/../b", "C:foo", "a:b/c", "", "/x", "..", "\\\\server\\share"})
        EXPECT_EQ(normalize_record_relative_path(refused),
                  fail("An installation record contains an unsafe relative file path.")) << refused;
}

// Shared set-up of the tests that touch the disk. The order of the members matters: app_data is
// built from dir, so dir must be declared, and therefore constructed, first.
struct FolderPathsOnDisk : ::testing::Test {
    test::TempDir dir;
    stdfs::path app_data = dir / "home" / "appdata" / "com.kestrelbloom.manager";
    void SetUp() override {
        stdfs::create_directories(app_data);
        // Folder choice is tested against values set for these variables, so each test starts with
        // none of them and the machine's own settings cannot change a result.
        for (const char* name : {"WINDIR", "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) test::unset_variable(name);
    }
    void TearDown() override {
        // The variables are left unset, not put back. A value kept here would point into a
        // temporary folder of a finished test.
        for (const char* name : {"WINDIR", "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) test::unset_variable(name);
    }
};

TEST_F(FolderPathsOnDisk, ComponentGuardRefusesDotsAndLinksButNotMissingParts) {
    stdfs::create_directories(dir / "real" / "inner");
    stdfs::create_directory_symlink(dir / "real", dir / "junction");
    EXPECT_TRUE(check_folder_path_components(dir / "real" / "missing" / "deeper"));
    // The message names the link itself and not the deeper path that was asked about.
    EXPECT_EQ(check_folder_path_components(dir / "junction" / "inner"),
              fail("A link or junction is not a supported folder-change target: " + (dir / "junction").string()));
    // The dots are refused as written. Resolving them first would lead to the junction and give
    // the link message instead.
    EXPECT_EQ(check_folder_path_components(dir / "real" / ".." / "junction"),
              fail(std::string("Folder paths may not contain . or .. components.")));
    EXPECT_TRUE(check_folder_path_components(dir / "real" / "." / "inner"));
}

TEST_F(FolderPathsOnDisk, FolderChoiceChecksInOrder) {
    stdfs::create_directories(dir / "Plugins" / "VST3");
    test::write_file(dir / "file.dll", "x");
    stdfs::create_directories(dir / "Windows" / "System32");
    stdfs::create_directories(dir / "Program Files" / "Common Files" / "VST3");
    test::set_variable("WINDIR", test::text_of(dir / "Windows"));
    test::set_variable("ProgramFiles", test::text_of(dir / "Program Files"));
    const std::string kRoot = "Choose a specific plugin folder, not a drive root.";
    const std::string kAppData = "Choose a plugin folder outside Kestrelbloom app data and its parent folders.";
    const std::string kSystem = "Choose a plugin folder, not a Windows or Program Files system directory.";
    struct Case {
        stdfs::path chosen;
        std::string error;
    };
    // A relative path gets the same answer as a drive root. App data is refused in both
    // directions: a folder inside it (staging) and a folder above it (home).
    const std::vector<Case> refused{
        {"/", kRoot},
        {"relative/VST3", kRoot},
        {dir / "file.dll", "Choose an existing folder for your plugins."},
        {app_data, kAppData},
        {app_data / "staging", kAppData},
        {dir / "home", kAppData},
        {dir / "Windows", kSystem},
        {dir / "Windows" / "System32", kSystem},
        {dir / "Program Files", kSystem},
    };
    // The folder has to exist before the loop runs, so that its refusal is due to its place and
    // not to its absence.
    stdfs::create_directories(app_data / "staging");
    for (const auto& c : refused) EXPECT_EQ(validate_plugin_folder_choice(c.chosen, app_data), fail(c.error)) << c.chosen;
    // A missing folder reports the system's own error text, unlike file.dll above, which exists
    // but is no folder and gets a fixed message.
    EXPECT_EQ(validate_plugin_folder_choice(dir / "missing", app_data),
              fail(folder_change_failure(test::os_error_text(ENOENT, 2))));
    // Program Files itself is refused, but a plug-in folder deeper inside it is accepted, so the
    // rule does not cover the whole tree below.
    auto accepted = validate_plugin_folder_choice(dir / "Program Files" / "Common Files" / "VST3", app_data);
    ASSERT_TRUE(accepted) << accepted.error();
    auto trailing = validate_plugin_folder_choice((dir / "Plugins" / "VST3").string() + "/", app_data);
    ASSERT_TRUE(trailing) << trailing.error();
    // The accepted value is the canonical path, with the trailing slash gone, and not the text
    // that was passed in.
    EXPECT_EQ(*trailing, stdfs::canonical(dir / "Plugins" / "VST3"));
}

// Where a path reads a name otherwise (a final dot or space dropped, a device), a folder so
// named is refused as a new plug-in folder before anything is looked at; elsewhere it is a
// folder like any other.
TEST_F(FolderPathsOnDisk, FolderChoiceRefusesNamesThatPathsMisread) {
    // The name is the component that the message must quote, which need not be the last one:
    // "Plugins./VST3" is refused for "Plugins.". An extension does not help a device name, as
    // COM1.vst3 shows.
    const struct {
        const char* folders;
        const char* name;
    } cases[] = {{"VST3.", "VST3."}, {"VST3 ", "VST3 "}, {"Plugins./VST3", "Plugins."}, {"aux", "aux"}, {"x/COM1.vst3", "COM1.vst3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folders);
        const stdfs::path chosen = fs::path_from_utf8(fs::path_text(dir.path()) + "/" + c.folders).value();
        if (fs::kNamesIgnoreCase) {
            // The folder is not created on this branch, so the refusal can come from the name
            // alone. A look at the disk first would report a missing folder.
            EXPECT_EQ(validate_plugin_folder_choice(chosen, app_data),
                      fail(std::string("The folder name \"") + c.name +
                           "\" cannot be used: Windows drops a dot or a space at the end of a name and keeps names "
                           "such as CON, NUL, COM1 and LPT1 for devices. Choose another folder."));
        } else {
            stdfs::create_directories(chosen);
            EXPECT_TRUE(validate_plugin_folder_choice(chosen, app_data));
        }
    }
}

// A real folder of this machine with no link on its way, or nothing when it has none here.
std::optional<stdfs::path> plain_folder(const stdfs::path& path) {
    // The overloads that take an error code do not throw. A query that fails answers false, so a
    // missing folder ends in nullopt at the is_directory check.
    std::error_code error;
    stdfs::path prefix;
    // Each prefix is tested from the root down, because a link higher up counts as well. Where
    // /bin is a link to usr/bin, the candidate /bin is skipped.
    for (const auto& element : path) {
        prefix /= element;
        if (stdfs::is_symlink(prefix, error)) return std::nullopt;
    }
    if (!stdfs::is_directory(path, error)) return std::nullopt;
    return path;
}

TEST_F(FolderPathsOnDisk, FolderChoiceRefusesTheSystemsOwnFoldersWhateverTheEnvironmentSays) {
    const std::string kSystem = "Choose a plugin folder, not a Windows or Program Files system directory.";
#ifdef _WIN32
    const std::vector<stdfs::path> system{"C:\\Windows", "C:\\Windows\\System32", "C:\\Program Files",
                                          "C:\\Program Files\\Common Files", "C:\\Program Files (x86)"};
#else
    const std::vector<stdfs::path> system{"/etc",  "/etc/ssl", "/usr",  "/usr/bin", "/usr/lib", "/bin",  "/sbin",
                                          "/lib",  "/lib64",   "/boot", "/dev",     "/dev/shm", "/proc", "/sys",
                                          "/sys/kernel", "/run", "/var", "/usr/local/lib"};
#endif
    stdfs::create_directories(dir / "Windows");
    // The first pass runs with WINDIR unset, the second with it pointing at a folder of the test.
    // The same refusals in both show that the variable does not replace the built-in system
    // folders.
    for (bool windows_set : {false, true}) {
        if (windows_set) test::set_variable("WINDIR", test::text_of(dir / "Windows"));
        std::size_t checked = 0;
        for (const auto& candidate : system) {
            auto folder = plain_folder(candidate);
            if (!folder) continue;
            ++checked;
            EXPECT_EQ(validate_plugin_folder_choice(*folder, app_data), fail(kSystem)) << *folder << " WINDIR " << windows_set;
        }
        // Skipped candidates would otherwise let the loop pass without checking anything. The
        // Windows list has exactly five entries, so there none may be skipped.
        EXPECT_GE(checked, 5u);
    }
    // Below /var and /run live users' homes and removable drives on some systems.
    for (const stdfs::path below : {"/var/tmp", "/run/user"}) {
        auto folder = plain_folder(below);
        // The emptiness test must come first, since the second operand dereferences the value.
        if (!folder || stdfs::canonical(*folder) != *folder) continue;
        auto accepted = validate_plugin_folder_choice(*folder, app_data);
        EXPECT_TRUE(accepted) << *folder << ": " << (accepted ? "" : accepted.error());
    }
}

TEST_F(FolderPathsOnDisk, ListingIsSortedRefusesLinksAndStopsPastTheLimit) {
    stdfs::path root = dir / "lib";
    // The files are written out of order so that the sorting shows. Capitals come before small
    // letters, which puts "A.vst3" ahead of "a.dll", and folders appear only as parts of file
    // paths.
    test::write_file(root / "b.dll", "b");
    test::write_file(root / "A.vst3" / "Contents" / "m", "m");
    test::write_file(root / "a.dll", "a");
    auto listed = list_folder_files(root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::string>{"A.vst3/Contents/m", "a.dll", "b.dll"}));
    // The link points back to a folder above it, so a listing that followed it would not end. One
    // link refuses the whole listing instead of being left out.
    stdfs::create_directory_symlink(root / "A.vst3", root / "A.vst3" / "Contents" / "loop");
    EXPECT_EQ(list_folder_files(root),
              fail("The original folder contains a link or junction: " + (root / "A.vst3" / "Contents" / "loop").string()));

    stdfs::path big = dir / "big";
    stdfs::create_directories(big);
    for (std::size_t i = 0; i < kFolderListingLimit; ++i) {
        // The unnamed stream is destroyed at the end of the statement, so each empty file is
        // closed before the next is made and no handles pile up.
        std::ofstream(big / std::to_string(i));
    }
    auto full = list_folder_files(big);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), kFolderListingLimit);
    // The limit itself is still accepted; the first file beyond it refuses the listing.
    test::write_file(big / "one-more", "");
    EXPECT_EQ(list_folder_files(big), fail("This folder is too large to relocate safely in one operation."));
}

TEST_F(FolderPathsOnDisk, EmptiedParentsAreRemovedUpToTheRootOnly) {
    stdfs::path root = dir / "root";
    test::write_file(root / "a" / "keep.txt", "k");
    stdfs::create_directories(root / "a" / "b");
    // The path is that of a file, which need not exist, and removal starts at its parent. Here b
    // is empty and goes, while keep.txt holds a in place.
    remove_empty_parent_folders(root / "a" / "b" / "f.dll", root);
    EXPECT_FALSE(stdfs::exists(root / "a" / "b"));
    EXPECT_TRUE(stdfs::exists(root / "a"));
    stdfs::remove(root / "a" / "keep.txt");
    stdfs::create_directories(root / "a" / "b");
    // With keep.txt gone, b and then a are removed. The root stays although it is now empty too.
    remove_empty_parent_folders(root / "a" / "b" / "f.dll", root);
    EXPECT_FALSE(stdfs::exists(root / "a"));
    EXPECT_TRUE(stdfs::exists(root));
    stdfs::create_directories(root / "c" / "d");
    // The root in other letters stops the removal, although both spellings have the same path key.
    // The empty d stays.
    remove_empty_parent_folders(root / "c" / "d" / "f.dll", dir / "ROOT");
    EXPECT_TRUE(stdfs::exists(root / "c" / "d"));
}

// A crash between making (or removing) the folders of one path leaves the upper ones only.
TEST_F(FolderPathsOnDisk, EmptiedParentsAboveAFolderAlreadyGoneAreRemovedToo) {
    stdfs::path root = dir / "root";
    stdfs::create_directories(root / "Synth.vst3");
    test::write_file(root / "Other.dll", "o");
    // Contents and x86_64-win were never made, so the walk has to go on past missing folders to
    // reach the empty Synth.vst3.
    remove_empty_parent_folders(root / "Synth.vst3" / "Contents" / "x86_64-win" / "Synth.vst3", root);
    EXPECT_FALSE(stdfs::exists(root / "Synth.vst3"));
    EXPECT_TRUE(stdfs::exists(root / "Other.dll"));
    stdfs::create_directories(root / "a");
    test::write_file(root / "a" / "keep.txt", "k");
    // Passing over the missing b and c must not weaken the rule for a, which still holds a file.
    remove_empty_parent_folders(root / "a" / "b" / "c" / "f.dll", root);
    EXPECT_TRUE(stdfs::exists(root / "a" / "keep.txt"));
    remove_empty_parent_folders(dir / "elsewhere" / "x" / "f.dll", root);
    EXPECT_TRUE(stdfs::exists(root));
}

}  // namespace
}  // namespace kb::folder_change
