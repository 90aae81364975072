// A plug-in folder chosen in the long form of Windows paths (`\\?\C:\...`).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "folder_change/folder_paths.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb::folder_change {
namespace {

TEST(FolderChoiceWindows, ALongFormFolderIsChosenAsItsPlainForm) {
    test::TempDir dir;
    const auto app_data = dir / "home" / "appdata" / "com.kestrelbloom.manager";
    std::filesystem::create_directories(app_data);
    std::filesystem::create_directories(dir / "Plugins" / "sub");
    const std::string plain = fs::path_text(dir / "Plugins" / "sub");
    for (const std::string& chosen : {"\\\\?\\" + plain, "\\\\?\\" + plain + "\\"}) {
        SCOPED_TRACE(chosen);
        auto accepted = validate_plugin_folder_text(chosen, app_data);
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_EQ(folder_path_key(*accepted), folder_path_key(fs::canonical(dir / "Plugins" / "sub").value()));
    }
    // The long form of a drive's root is still a drive root.
    EXPECT_EQ(validate_plugin_folder_text("\\\\?\\" + plain.substr(0, 3), app_data),
              fail(std::string("Choose a specific plugin folder, not a drive root.")));
}

}  // namespace
}  // namespace kb::folder_change
