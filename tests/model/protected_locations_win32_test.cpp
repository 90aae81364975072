// Protected locations reached through Windows spellings of a folder that canonicalise to
// another text: the administrative share of its drive.
#include <gtest/gtest.h>

#include <string>

#include "model/protected_locations.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::ScopedEnv;

TEST(ProtectedLocationsWindows, TheAdministrativeShareOfARootsDriveIsThatRoot) {
    test::TempDir dir;
    const auto root = dir / "Program Files";
    std::filesystem::create_directories(root / "Vendor");
    ScopedEnv program_files("ProgramFiles", fs::path_text(root));
    ScopedEnv program_files_x86("ProgramFiles(x86)", std::nullopt);
    const std::string text = fs::path_text(fs::canonical(root).value());
    ASSERT_GT(text.size(), 3u);
    ASSERT_EQ(text[1], ':');
    // For C:\X\Program Files, substr(2) drops the drive letter and colon, which gives
    // \\localhost\C$\X\Program Files. The two assertions above make sure the text has that shape.
    const std::string share = std::string("\\\\localhost\\") + text[0] + "$" + text.substr(2);
    // Administrative shares can be switched off or refused, and then there is nothing to test.
    if (!fs::status(fs::path_from_utf8(share).value()))
        GTEST_SKIP() << "this system does not reach " << share;
    // The third path goes on below Vendor into folders that do not exist and still counts as
    // inside the root; the last one lies beside the root.
    auto flags = protected_plugin_path_flags({share, share + "\\Vendor", share + "\\Vendor\\new\\VST3",
                                              fs::path_text(dir / "elsewhere")},
                                             false);
    ASSERT_TRUE(flags) << flags.error();
    EXPECT_EQ(*flags, (std::vector<bool>{true, true, true, false}));
}

}  // namespace
}  // namespace kb
