/*
 * Checks how a zip chosen on the local disk is copied into the staging folder below the app data
 * folder. A test writes its pick into one temporary folder, hands the path as text to
 * stage_selected_archive_core, and compares the returned record or error sentence with what is on
 * disk. Two tests also install a hook in the file layer that makes the source grow or a read fail
 * while the copy runs. That hook is global state which outlives the call, so it has to be cleared
 * before steps that need ordinary file access.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "download/local_archive.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"

namespace kb::download {
namespace {

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the hook hands control back to the pending read.
void append_raw(const std::filesystem::path& path, std::size_t count) {
    // Not through the file seam: the fault hook that calls this must not re-enter it.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(count, 'g');
}

class LocalArchiveTest : public ::testing::Test {
protected:
    // Hooks capture locals of the test body by reference, and an ASSERT can leave the body with
    // one still installed. Clearing it here keeps it from running on dead variables.
    void TearDown() override { fs::set_fault_hook({}); }
    std::filesystem::path pick(const std::string& name, std::string_view bytes) {
        auto path = picks / name;
        test::write_file(path, bytes);
        return path;
    }
    // Only computes the path. Tests rely on the folder being absent until something is staged.
    std::filesystem::path staging() const { return app_data.path() / "staging"; }

    test::TempDir app_data;
    test::TempDir picks;
};

TEST_F(LocalArchiveTest, CopiesUnderDigestAndOwnName) {
    const std::string bytes = "PK local archive";
    auto path = pick("Mein Plugin (x64) \xC3\xA9.ZIP", bytes);
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(path));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->source_url, "local-user-selection");
    EXPECT_EQ(staged->file_name, "Mein Plugin (x64) \xC3\xA9.ZIP");
    EXPECT_EQ(staged->sha256, sha256_hex(bytes));
    EXPECT_EQ(staged->size, bytes.size());
    EXPECT_EQ(staged->staged_path, test::text_of(staging() / fs::name_path(sha256_hex(bytes) + "-" + staged->file_name)));
    // staged_path is UTF-8 text. Building a path straight from it would use the native code page
    // on Windows and misread the accented letter.
    EXPECT_EQ(test::read_file(fs::path_from_utf8(staged->staged_path).value()), bytes);
    EXPECT_EQ(test::read_file(path), bytes);  // the pick is only read

    // Twice: one identical file. From staging itself: the digest twice.
    ASSERT_TRUE(stage_selected_archive_core(app_data.path(), test::text_of(path)));
    auto again = stage_selected_archive_core(app_data.path(), staged->staged_path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->file_name, sha256_hex(bytes) + "-" + staged->file_name);
    // One entry is digest-name, shared by the first two calls; the other is digest-digest-name
    // from the third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(staging()), {}), 2);
}

TEST_F(LocalArchiveTest, OnlyZipFilesAreAccepted) {
    for (const char* ok : {"Plugin.ZIP", "plugin.zIp"}) {
        auto staged = stage_selected_archive_core(app_data.path(), test::text_of(pick(ok, "x")));
        EXPECT_TRUE(staged) << ok;
    }
    // Has the right suffix but is no file. It must exist before the loop, whose exists check then
    // keeps pick from writing to it.
    std::filesystem::create_directory(picks / "folder.zip");
    for (const char* bad : {"plugin.zip.bak", "plugin", ".zip", "folder.zip"}) {
        if (!std::filesystem::exists(picks / bad)) pick(bad, "x");
        auto staged = stage_selected_archive_core(app_data.path(), test::text_of(picks / bad));
        ASSERT_FALSE(staged) << bad;
        EXPECT_EQ(staged.error(), "Choose a local .zip archive.") << bad;
    }
}

TEST_F(LocalArchiveTest, LinksAreJudgedByTheirTarget) {
    pick("package.bin", "bin");
    pick("real.zip", "real");
    std::filesystem::create_symlink(picks / "package.bin", picks / "plugin.zip");
    std::filesystem::create_symlink(picks / "real.zip", picks / "link.zip");
    EXPECT_EQ(stage_selected_archive_core(app_data.path(), test::text_of(picks / "plugin.zip")).error(),
              "Choose a local .zip archive.");
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(picks / "link.zip"));
    ASSERT_TRUE(staged) << staged.error();
    // The record carries the target's name, not link.zip.
    EXPECT_EQ(staged->file_name, "real.zip");
}

TEST_F(LocalArchiveTest, MissingFile) {
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(picks / "gone.zip"));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "Could not locate selected ZIP: " + test::os_error_text(ENOENT, 2));
}

TEST_F(LocalArchiveTest, SizeLimitOnTheLengthBeforeCopying) {
    auto exact = pick("exact.zip", std::string(1000, 'e'));
    auto over = pick("over.zip", std::string(1001, 'o'));
    auto refused = stage_selected_archive_core(app_data.path(), test::text_of(over), 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Selected ZIP is larger than the 2 GB safety limit.");
    // Must come before the accepted call, which creates the folder.
    EXPECT_FALSE(std::filesystem::exists(staging()));
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(exact), 1000);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->size, 1000u);
}

TEST_F(LocalArchiveTest, AFileThatGrowsIsCountedAsItIsCopied) {
    auto growing = pick("growing.zip", std::string(10, 'a'));
    bool grown = false;
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& p) -> std::optional<IoError> {
        // The flag limits the growth to the first read: 10 bytes when the length is taken, 15 when
        // the content is read.
        if (op == fs::FileOp::Read && p == growing && !grown) {
            append_raw(growing, 5);
            grown = true;
        }
        return std::nullopt;
    });
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(growing));
    ASSERT_TRUE(staged) << staged.error();
    const std::string bytes = std::string(10, 'a') + std::string(5, 'g');
    EXPECT_EQ(staged->size, 15u);  // what was copied, not the length read before
    EXPECT_EQ(staged->sha256, sha256_hex(bytes));
    EXPECT_EQ(test::read_file(fs::path_from_utf8(staged->staged_path).value()), bytes);

    // Growing past the limit during the copy is refused, and the partial copy removed.
    auto endless = pick("endless.zip", std::string(90'000, 'a'));
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& p) -> std::optional<IoError> {
        // 90,000 bytes pass the length check against 100,000. The first read already finds
        // 160,000, so only the running count can stop the copy.
        if (op == fs::FileOp::Read && p == endless) append_raw(endless, 70'000);
        return std::nullopt;
    });
    auto refused = stage_selected_archive_core(app_data.path(), test::text_of(endless), 100'000);
    fs::set_fault_hook({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Selected ZIP is larger than the 2 GB safety limit.");
    EXPECT_FALSE(std::filesystem::exists(staging() / "local.partial"));
}

TEST_F(LocalArchiveTest, AReadFailureLeavesThePartialCopyForTheNextCall) {
    auto path = pick("plugin.zip", std::string(200'000, 'r'));
    int reads = 0;
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& p) -> std::optional<IoError> {
        // The counter is last in the condition, so it counts only reads of the pick, and the
        // second one fails.
        if (op == fs::FileOp::Read && p == path && ++reads == 2) return io_error_from_errno(EIO);
        return std::nullopt;
    });
    auto failed = stage_selected_archive_core(app_data.path(), test::text_of(path));
    fs::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
    // Exactly the first read's bytes remain, unlike after a size refusal, which removes the
    // partial copy.
    EXPECT_EQ(std::filesystem::file_size(staging() / "local.partial"), 65536u);
    auto staged = stage_selected_archive_core(app_data.path(), test::text_of(path));
    ASSERT_TRUE(staged) << staged.error();
    // Not 265,536: the leftover is replaced, not appended to.
    EXPECT_EQ(staged->size, 200'000u);
    EXPECT_FALSE(std::filesystem::exists(staging() / "local.partial"));
}

}  // namespace
}  // namespace kb::download
