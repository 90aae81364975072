// Windows only: the helper's reading refuses a staged file of another user, who is a SID there
// (the POSIX test names a user id).
#ifdef _WIN32
#include "verification/installation_verification.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "transaction/staged_files.hpp"
#include "verification/verification_fixture.hpp"

namespace kb {
namespace {

TEST_F(VerificationTest, TheHelpersReadingTakesNoFileOfAnotherUser) {
    auto staged = fs::open_read(fx.package() / "Readme.txt");
    ASSERT_TRUE(staged);
    auto me = fs::owner_of(*staged);
    ASSERT_TRUE(me) << io_error_text(me.error());
    staged->close();

    auto plain = verify_installed_files(plan, *me);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->status, "verified");

    // The local system account: the staged files are this user's, not its.
    const fs::Owner system{"S-1-5-18"};
    ASSERT_NE(*me, system);
    auto other = verify_installed_files(plan, system);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), std::string(kForeignStagedFile) + "Synth.vst3/Contents/x86_64-win/Synth.vst3");
}

}  // namespace
}  // namespace kb

#endif  // _WIN32
