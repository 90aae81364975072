/*
 * Verifies an installed plan after each test has altered the installed files, the staged package
 * or the plan itself. The fixture performs a real installation first, so the unaltered state is
 * "verified" and a test makes only the change it is about. A missing or differing file is reported
 * as an item in a successful result, while a file that cannot be read makes the whole call fail.
 * Items follow the order of the plan's files, which is why the tests pick them by index: 0 is the
 * large plug-in, 1 is Readme.txt and 2 is the preset.
 */
#include "verification/installation_verification.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/installation_plan.hpp"
#include "transaction/staged_files.hpp"
#include "verification/verification_fixture.hpp"

namespace kb {
namespace {

using test::InstallFixture;

// sha256 of "hello" and of "HELLO".
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kUpperSha = "3733cd977ff8eb18b987357e22ced99f46097f31ecb239e878ae63760e83e4d5";

TEST_F(VerificationTest, FullyInstalledPlanIsVerified) {
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "verified");
    EXPECT_EQ(result->missing_count, 0u);
    EXPECT_EQ(result->mismatched_count, 0u);
    ASSERT_EQ(result->items.size(), 3u);
    EXPECT_EQ(result->items[1].relative_path, "Readme.txt");
    EXPECT_TRUE(result->items[1].exists);
    // The size is that of the installed file in bytes: "hello" has 5, and the plug-in below was
    // filled with 20000.
    EXPECT_EQ(result->items[1].size, 5u);
    EXPECT_EQ(result->items[1].sha256, kHelloSha);
    EXPECT_TRUE(result->items[1].matches_source);
    EXPECT_EQ(result->items[0].size, 20000u);
}

// Installing puts down plain files, so a link is not accepted as the installed file, whatever it
// leads to.
TEST_F(VerificationTest, ALinkInPlaceOfAnInstalledFileIsMissingEvenToAnIdenticalFile) {
    const fs::Path readme = fx.destination() / "Readme.txt";
    const fs::Path preset = fx.destination() / "Presets" / "Init.vstpreset";
    std::filesystem::rename(readme, fx.root() / "identical.txt");
    ASSERT_TRUE(fs::create_symlink(fx.root() / "identical.txt", readme));
    std::filesystem::remove(preset);
    // This link leads to a file outside the test's folders; the missing digest below shows that
    // nothing about its content is reported.
    ASSERT_TRUE(fs::create_symlink("/etc/hostname", preset));
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "missing-files");
    EXPECT_EQ(result->missing_count, 2u);
    EXPECT_TRUE(result->items[0].exists);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_FALSE(result->items[i].exists) << i;
        EXPECT_FALSE(result->items[i].matches_source) << i;
        EXPECT_EQ(result->items[i].sha256, std::nullopt) << i;
    }
}

// "HELLO" is as long as "hello", so the size cannot give the change away and only the content
// does. The digest reported is that of the installed bytes, not of the staged ones.
TEST_F(VerificationTest, AlteredFileIsAMismatchWithItsOwnDigest) {
    test::write_file(fx.destination() / "Readme.txt", "HELLO");
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "content-mismatch");
    EXPECT_EQ(result->mismatched_count, 1u);
    EXPECT_EQ(result->items[1].sha256, kUpperSha);
    EXPECT_EQ(result->items[1].size, 5u);
    EXPECT_FALSE(result->items[1].matches_source);
}

// One file is altered and another removed. The status names only the missing one, but both counts
// are still filled in.
TEST_F(VerificationTest, MissingFilesOutrankMismatches) {
    test::write_file(fx.destination() / "Readme.txt", "HELLO");
    std::filesystem::remove(fx.destination() / "Presets/Init.vstpreset");
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "missing-files");
    EXPECT_EQ(result->missing_count, 1u);
    EXPECT_EQ(result->mismatched_count, 1u);
    const VerificationItem& missing = result->items[2];
    EXPECT_FALSE(missing.exists);
    // Size 0 alone could also mean an empty file; the missing digest and the false exists flag
    // tell the two apart.
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.sha256, std::nullopt);
    EXPECT_FALSE(missing.matches_source);
}

// Something exists at both paths, but neither is a regular file, so both count as missing instead
// of failing the call.
TEST_F(VerificationTest, FolderOrLinkToAFolderCountsAsMissing) {
    std::filesystem::remove(fx.destination() / "Readme.txt");
    std::filesystem::create_directory(fx.destination() / "Readme.txt");
    std::filesystem::remove(fx.destination() / "Presets/Init.vstpreset");
    std::filesystem::create_directory_symlink(fx.root(), fx.destination() / "Presets/Init.vstpreset");
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->missing_count, 2u);
    EXPECT_EQ(result->items[1].sha256, std::nullopt);
}

// An installed file can only be compared with its staged source. With the package gone the first
// comparison fails with "not found", and the call returns that error, not a mismatch.
TEST_F(VerificationTest, CleanedStagingFailsOnTheFirstExistingDestination) {
    std::filesystem::remove_all(fx.package());
    auto result = verify_installed_files(plan);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test::os_error_text(ENOENT, 3));
}

TEST_F(VerificationTest, RepeatedItemsAndEmptyPlans) {
    InstallationPlan twice = plan;
    // A file listed twice is verified twice and gets two equal items; entries are not merged.
    twice.files.push_back(plan.files[1]);
    auto result = verify_installed_files(twice);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->items.size(), 4u);
    EXPECT_EQ(result->items[3], result->items[1]);

    // With no files there is nothing missing or different, so the empty plan counts as verified.
    auto empty = verify_installed_files(InstallationPlan{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, "verified");
}

TEST_F(VerificationTest, UnreadableDestinationFailsTheWholeCall) {
    fs::Path readme(plan.files[1].destination_path);
    // Only reading this one file fails, here with the Windows error for a locked file; the second
    // hook fails the status query instead.
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Read && path == readme) return make_windows_io_error(33);
        return std::nullopt;
    });
    auto locked = verify_installed_files(plan);
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Status && path == readme) return make_windows_io_error(5);
        return std::nullopt;
    });
    auto denied = verify_installed_files(plan);
    // The hook is cleared before the first assertion, because a failing ASSERT leaves the test at
    // once and the hook would go on failing file operations in later tests.
    fs::set_fault_hook({});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "FILE_IN_USE: Another application is using the file.");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Access is denied. (os error 5)");
}

TEST_F(VerificationTest, ASourceThatIsAPrefixOfItsCopyOrLongerIsAMismatch) {
    // The installed file stays "hello", so the staged one is longer, shorter or empty. A
    // comparison that stopped at the end of either file would take some of these for equal.
    for (const std::string staged : {"hello world", "hell", ""}) {
        test::write_file(fx.package() / "Readme.txt", staged);
        auto result = verify_installed_files(plan);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status, "content-mismatch") << staged;
        EXPECT_EQ(result->mismatched_count, 1u);
        EXPECT_FALSE(result->items[1].matches_source) << staged;
        EXPECT_EQ(result->items[1].size, 5u);
        // Only the source was changed, so size and digest still describe the installed "hello".
        EXPECT_EQ(result->items[1].sha256, kHelloSha);
    }
    // Beyond the first blocks read, only the last byte differs.
    std::string big(300'001, 'b');
    test::write_file(fx.destination() / "Readme.txt", big);
    // Both files are 300,001 bytes long, so neither the size nor an early block shows the
    // difference.
    big.back() = 'c';
    test::write_file(fx.package() / "Readme.txt", big);
    auto result = verify_installed_files(plan);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->items[1].matches_source);
    EXPECT_EQ(result->items[1].size, 300'001u);
    // The other file is still a match, so the mismatch is kept to the altered item.
    EXPECT_TRUE(result->items[0].matches_source);
}

}  // namespace
}  // namespace kb
