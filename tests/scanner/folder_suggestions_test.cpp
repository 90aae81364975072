/*
 * Tests the folders proposed for VST2, VST3 and CLAP plug-ins and the path joining they rest on.
 * The paths are built as text in the Windows form, so the expected strings hold on any system the
 * tests run on. A known Program Files folder moves the VST3 and CLAP rows to the shared location;
 * without it all three rows lie under the user's documents. The rows come in a fixed order and are
 * compared with their full wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanner/folder_suggestions.hpp"

namespace kb::scanner {
namespace {

constexpr const char* kVst2Description =
    "VST2 has no universal folder. If you already have plugins, choose the folder your DAW uses. For a new setup, add "
    "this suggested folder to your DAW\u2019s plugin search locations.";

// The label is the only part that varies between the VST3 and CLAP rows. The text must match
// exactly, so a change of wording has to be made here as well.
std::string standard_description(const char* label) {
    return std::string("Most compatible DAWs check this standard ") + label +
           " location. If your plugins are elsewhere, choose the folder your DAW already uses. Windows may ask for "
           "administrator permission when installing here.";
}

std::string personal_description(const char* label) {
    return std::string("Choose the ") + label +
           " folder your DAW uses. If you use this personal folder for a new setup, add it to your DAW\u2019s plugin "
           "search locations.";
}

// All separators at the end of the base are dropped before the parts are added, whether slashes or
// backslashes. A base of two backslashes is therefore trimmed to nothing and yields "\VSTPlugins".
// Slashes inside the base stay, so "D:/Music" is still continued with a backslash.
TEST(FolderSuggestions, JoinPathPartsTable) {
    struct Case {
        const char* base;
        std::vector<std::string_view> parts;
        const char* joined;
    } cases[] = {
        {"C:\\Users\\Ann\\Documents", {"VSTPlugins"}, "C:\\Users\\Ann\\Documents\\VSTPlugins"},
        {"C:\\Users\\Ann\\Documents\\", {"VSTPlugins"}, "C:\\Users\\Ann\\Documents\\VSTPlugins"},
        {"C:\\Users\\Ann\\Documents\\/\\", {"VSTPlugins", "VST3"}, "C:\\Users\\Ann\\Documents\\VSTPlugins\\VST3"},
        {"C:", {"VSTPlugins"}, "C:\\VSTPlugins"},
        {"D:/Music", {"Common Files", "CLAP"}, "D:/Music\\Common Files\\CLAP"},
        {"\\\\", {"VSTPlugins"}, "\\VSTPlugins"},
#ifndef _WIN32
        // A folder in the POSIX form joins as a path of this system; Windows has none of that form.
        {"/home/ann/Documents", {"VSTPlugins", "VST3"}, "/home/ann/Documents/VSTPlugins/VST3"},
        {"/home/ann/Documents/", {"VSTPlugins"}, "/home/ann/Documents/VSTPlugins"},
#endif
    };
    for (const auto& c : cases) {
        std::string joined;
        // A row must have one or two parts: a third would be ignored, and an empty list would be
        // indexed past its end.
        if (c.parts.size() == 1) joined = join_path_parts(c.base, {c.parts[0]});
        else joined = join_path_parts(c.base, {c.parts[0], c.parts[1]});
        EXPECT_EQ(joined, c.joined) << c.base;
    }
}

TEST(FolderSuggestions, WithProgramFilesFolder) {
    auto rows = suggest_plugin_folders("C:\\Users\\Ann\\Documents\\", fs::Path("C:\\Program Files"));
    // The count is asserted because the lines below index the rows. The closing backslash of the
    // documents folder must not appear twice in the first path.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (PluginFolderSuggestion{"Vst2", "C:\\Users\\Ann\\Documents\\VSTPlugins", "Suggested VST2 folder",
                                               kVst2Description}));
    EXPECT_EQ(rows[1], (PluginFolderSuggestion{"Vst3", "C:\\Program Files\\Common Files\\VST3", "Standard VST3 folder",
                                               standard_description("VST3")}));
    EXPECT_EQ(rows[2], (PluginFolderSuggestion{"Clap", "C:\\Program Files\\Common Files\\CLAP", "Standard CLAP folder",
                                               standard_description("CLAP")}));
}

TEST(FolderSuggestions, WithoutProgramFilesFolderEverythingIsPersonal) {
    auto rows = suggest_plugin_folders("C:\\Users\\Ann\\Documents", std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, "C:\\Users\\Ann\\Documents\\VSTPlugins");
    EXPECT_EQ(rows[0].description, kVst2Description);
    // The personal VST3 and CLAP folders lie inside the VST2 folder, VSTPlugins, and carry a
    // different title and description from the standard ones.
    EXPECT_EQ(rows[1], (PluginFolderSuggestion{"Vst3", "C:\\Users\\Ann\\Documents\\VSTPlugins\\VST3",
                                               "Suggested personal VST3 folder", personal_description("VST3")}));
    EXPECT_EQ(rows[2], (PluginFolderSuggestion{"Clap", "C:\\Users\\Ann\\Documents\\VSTPlugins\\CLAP",
                                               "Suggested personal CLAP folder", personal_description("CLAP")}));
}

}  // namespace
}  // namespace kb::scanner
