#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/library_health.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb::catalog {
namespace {

using enum PluginFormat;

PluginEntry entry(std::string path, std::string name, PluginFormat format, Architecture arch = Architecture::X64,
                  std::string status = "recognized") {
    PluginEntry e;
    e.path = std::move(path);
    e.display_name = std::move(name);
    e.format = format;
    e.architecture = arch;
    e.status = std::move(status);
    e.sha256 = std::string(64, 'a');
    return e;
}

DestinationProfile profile(std::string format, std::string path, bool enabled = true) {
    return DestinationProfile{"id", "Folder", std::move(format), std::move(path), enabled, false};
}

std::vector<std::string> codes(const std::vector<LibraryIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.code);
    return out;
}

TEST(LibraryHealth, EmptyInputsGiveNoIssues) { EXPECT_TRUE(diagnose_library_health({}, {}, {}).empty()); }

TEST(LibraryHealth, PerEntryIssuesInOrderWithTheirTexts) {
    test::TempDir dir;
    fs::Path bundle = dir / "lib" / "Broken.vst3";
    test::write_file(bundle / "Contents", "a file, not a folder");
    auto issues = diagnose_library_health(
        {entry(test::text_of(bundle), "Broken", Vst3, Architecture::Unknown, "unknown")}, {profile("Vst3", test::text_of(dir / "other"))}, {});
    ASSERT_EQ(codes(issues), (std::vector<std::string>{"unknown-architecture", "not-in-catalog", "incomplete-bundle",
                                                       "outside-saved-folder"}));
    const std::vector<std::string> paths{test::text_of(bundle)};
    EXPECT_EQ(issues[0], (LibraryIssue{"unknown-architecture", "notice", "Architecture not determined",
                                       "Kestrelbloom could not determine the plugin's CPU type from this file. This is "
                                       "informational; the file was scanned safely and no change is needed unless the "
                                       "plugin fails to load.",
                                       paths}));
    EXPECT_EQ(issues[1], (LibraryIssue{"not-in-catalog", "notice", "Not recognized yet: Broken",
                                       "This appears to be a plugin, but it does not currently match a Kestrelbloom "
                                       "catalog record. It will remain in your private library.",
                                       paths}));
    EXPECT_EQ(issues[2], (LibraryIssue{"incomplete-bundle", "warning", "Possibly incomplete VST3 bundle: Broken",
                                       "The .vst3 folder is missing its expected Contents folder. Reinstalling from "
                                       "the official package may be necessary.",
                                       paths}));
    EXPECT_EQ(issues[3], (LibraryIssue{"outside-saved-folder", "warning", "Outside your saved Vst3 folders: Broken",
                                       "The plugin was found in a different location than the folders currently "
                                       "saved for this format. Nothing will be moved automatically.",
                                       paths}));
}

TEST(LibraryHealth, IncompleteBundleOnlyForVst3FoldersWithoutContentsFolder) {
    test::TempDir dir;
    ASSERT_TRUE(fs::create_dirs(dir / "Good.vst3" / "Contents"));
    ASSERT_TRUE(fs::create_dirs(dir / "Empty.vst3"));
    ASSERT_TRUE(fs::create_dirs(dir / "Empty.clap"));
    test::write_file(dir / "Single.vst3", "file");
    struct Case {
        const char* name;
        PluginFormat format;
        bool incomplete;
    } cases[] = {{"Good.vst3", Vst3, false}, {"Empty.vst3", Vst3, true}, {"Empty.clap", Clap, false},
                 {"Single.vst3", Vst3, false}, {"Missing.vst3", Vst3, false}};
    for (const auto& c : cases) {
        auto issues = diagnose_library_health({entry(test::text_of(dir / c.name), "P", c.format)}, {}, {});
        EXPECT_EQ(!issues.empty() && issues[0].code == "incomplete-bundle", c.incomplete) << c.name;
    }
}

TEST(LibraryHealth, OutsideSavedFolderTable) {
    struct Case {
        const char* name;
        std::string path;
        PluginFormat format;
        std::vector<DestinationProfile> profiles;
        bool outside;
    } cases[] = {
        {"no profile of the format", "/plugins/vst3/A.vst3", Vst3, {profile("Vst2", "/elsewhere")}, false},
        {"disabled profile only", "/plugins/vst3/A.vst3", Vst3, {profile("Vst3", "/elsewhere", false)}, false},
        {"inside", "/plugins/vst3/sub/A.vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, false},
        {"inside, folder written with trailing slash", "/plugins/vst3/A.vst3", Vst3, {profile("Vst3", "/plugins/vst3/")}, false},
        {"path is the folder itself", "/plugins/vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, false},
        {"sibling with a longer name", "/plugins/vst3x/A.vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, true},
        {"case differs", "/Plugins/vst3/A.vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, true},
        {"a Custom profile does not count", "/custom/A.vst3", Vst3,
         {profile("Vst3", "/plugins/vst3"), profile("Custom", "/custom")}, true},
        {"one of two matching profiles", "/b/A.dll", Vst2, {profile("Vst2", "/a"), profile("Vst2", "/b")}, false},
        {"format text must match exactly", "/x/A.dll", Vst2, {profile("vst2", "/y")}, false},
        {"profile written with backslashes", "/plugins/vst3/A.vst3", Vst3, {profile("Vst3", "\\plugins\\vst3\\")}, false},
        {"entry written with backslashes", "\\plugins\\vst3\\A.vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, false},
        {"both separators mixed", "C:\\Program Files/VST3\\A.vst3", Vst3, {profile("Vst3", "C:/Program Files\\VST3")}, false},
        {"drive letter in the other case", "c:\\VST3\\A.vst3", Vst3, {profile("Vst3", "C:\\VST3")}, false},
        {"another drive", "D:\\VST3\\A.vst3", Vst3, {profile("Vst3", "C:\\VST3")}, true},
        {"a name after the drive in another case", "C:\\vst3\\A.vst3", Vst3, {profile("Vst3", "C:\\VST3")}, true},
        {"rooted and relative differ", "plugins/vst3/A.vst3", Vst3, {profile("Vst3", "/plugins/vst3")}, true},
    };
    for (const auto& c : cases) {
        auto issues = diagnose_library_health({entry(c.path, "A", c.format)}, c.profiles, {});
        bool outside = std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.code == "outside-saved-folder"; });
        EXPECT_EQ(outside, c.outside) << c.name;
    }
}

TEST(LibraryHealth, DuplicatesGroupByNameKeyAndFormat) {
    auto issues = diagnose_library_health({entry("/a/My Synth.dll", "My Synth", Vst2), entry("/b/my-synth.dll", "my-synth", Vst2),
                                           entry("/c/My Synth.vst3", "My Synth", Vst3), entry("/d/Other.dll", "Other", Vst2),
                                           entry("/e/my synth.dll", "MY SYNTH", Vst2)},
                                          {}, {});
    ASSERT_EQ(codes(issues), (std::vector<std::string>{"duplicate-plugin"}));
    EXPECT_EQ(issues[0].title, "Possible duplicate plugin");
    EXPECT_EQ(issues[0].detail,
              "Multiple files have the same normalized plugin name and format. Review the locations before removing "
              "anything.");
    EXPECT_EQ(issues[0].paths, (std::vector<std::string>{"/a/My Synth.dll", "/b/my-synth.dll", "/e/my synth.dll"}));
}

TEST(LibraryHealth, NamesWithoutLettersOrDigitsAreNeverGroupedAsDuplicates) {
    auto issues = diagnose_library_health({entry("/a/—.dll", "—", Vst2), entry("/b/….dll", "…", Vst2)}, {}, {});
    EXPECT_TRUE(issues.empty());
}

TEST(LibraryHealth, MissingFilesOfCompletedRecordsOnly) {
    test::TempDir dir;
    test::write_file(dir / "dest" / "a.dll", "a");
    test::write_file(dir / "dest" / "sub" / "c.dll", "c");
    InstallationRecord completed;
    completed.destination_root = test::text_of(dir / "dest");
    completed.copied = {"a.dll", "b.dll", "sub/c.dll"};
    completed.status = "completed";
    InstallationRecord undone = completed;
    undone.copied = {"gone.dll"};
    undone.status = "undone";
    InstallationRecord intact = completed;
    intact.copied = {"a.dll", "sub"};

    auto issues = diagnose_library_health({}, {}, {undone, completed, intact});
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], (LibraryIssue{"missing-installed-file", "warning", "Files missing from a recorded installation",
                                       "One or more files recorded by Kestrelbloom are no longer present. A companion "
                                       "library may have been moved or removed.",
                                       {test::text_of(dir / "dest" / "b.dll")}}));
}

TEST(LibraryHealth, SectionsComeInOrder) {
    test::TempDir dir;
    InstallationRecord record;
    record.destination_root = test::text_of(dir / "dest");
    record.copied = {"x.dll"};
    record.status = "completed";
    auto issues = diagnose_library_health(
        {entry("/a/Dup.dll", "Dup", Vst2), entry("/b/Dup.dll", "Dup", Vst2, Architecture::Unknown)}, {}, {record});
    EXPECT_EQ(codes(issues), (std::vector<std::string>{"unknown-architecture", "duplicate-plugin", "missing-installed-file"}));
}

}  // namespace
}  // namespace kb::catalog
