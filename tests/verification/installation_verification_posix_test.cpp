// The helper's reading on POSIX: a staged file of another user (by user id) or swapped for a link.
#include "verification/installation_verification.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/fs.hpp"
#include "transaction/staged_files.hpp"
#include "verification/verification_fixture.hpp"

namespace kb {
namespace {

TEST_F(VerificationTest, TheHelpersReadingTakesNoLinkAndNoFileOfAnotherUser) {
    const fs::Owner me{static_cast<std::uint32_t>(::geteuid())};
    auto plain = verify_installed_files(plan, me);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->status, "verified");

    auto other = verify_installed_files(plan, fs::Owner{me.user_id + 1});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::string(kForeignStagedFile) + "Synth.vst3/Contents/x86_64-win/Synth.vst3");

    // A staged file swapped for a link to an identical file.
    std::filesystem::rename(fx.package() / "Readme.txt", fx.root() / "Readme.txt");
    std::filesystem::create_symlink(fx.root() / "Readme.txt", fx.package() / "Readme.txt");
    auto linked = verify_installed_files(plan, me);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Plugin installation paths cannot contain links or junctions.");
    // The application's own reading takes the plan's paths as they are.
    auto followed = verify_installed_files(plan);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status, "verified");
}

}  // namespace
}  // namespace kb
