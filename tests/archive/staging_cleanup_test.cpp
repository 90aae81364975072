/*
 * Runs the staging and backup cleanup against real folders and checks both the returned value and
 * what is left on disk. Each test builds its tree in its own TempDir; the pruning tests pair
 * installation records with backup folders laid out by the same helper. Both deleting calls take a
 * confirmation flag last and give either the number of bytes removed or an error text. Deletion
 * failures are brought about with a fault hook, so they don't depend on the platform's file
 * locking.
 */
#include "archive/staging_cleanup.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb::archive {
namespace {

using test::TempDir;
namespace stdfs = std::filesystem;

// Sixty-four lower-case hex digits, the form pruning accepts as a transaction id; the test with
// malformed ids below shows what is turned away.
const std::string kTransaction = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
const std::string kOtherTransaction = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

using test::FaultHookGuard;

// The status is passed as free text so that a test can also give a near miss such as "Undone".
InstallationRecord record(const stdfs::path& destination, const std::string& id, const std::string& status) {
    InstallationRecord r;
    r.transaction_id = id;
    r.destination_root = destination.string();
    r.conflict_policy = "backup";
    r.status = status;
    return r;
}

// Backups live inside the destination they belong to, so pruning needs both the record's root and
// its id to find one.
stdfs::path backup_folder(const stdfs::path& destination, const std::string& id) {
    return destination / ".kestrelbloom-backup" / id;
}

TEST(MeasureFolder, CountsFilesAndBytesBelowAFolder) {
    TempDir dir;
    // A missing folder measures as zero, not as an error.
    EXPECT_EQ(measure_folder(dir / "missing"), (FolderMeasure{0, 0}));
    stdfs::create_directories(dir / "a/empty");
    test::write_file(dir / "a/empty.bin", "");
    // FolderMeasure holds bytes first, then the count. The empty subfolder adds nothing, while the
    // empty file still counts as one.
    EXPECT_EQ(measure_folder(dir / "a"), (FolderMeasure{0, 1}));
    test::write_file(dir / "a/b/c.bin", std::string(300, 'c'));
    test::write_file(dir / "a/d.bin", std::string(20, 'd'));
    EXPECT_EQ(measure_folder(dir / "a"), (FolderMeasure{320, 3}));
    // A path that names a file gives zeros as well, even though the file holds a byte.
    test::write_file(dir / "file.bin", "x");
    EXPECT_EQ(measure_folder(dir / "file.bin"), (FolderMeasure{0, 0}));
}

// A link's own size differs between platforms, so the expected sum is read from the file system
// instead of being written down.
std::uint64_t link_size(const stdfs::path& link) {
    auto info = fs::symlink_status(link);
    EXPECT_TRUE(info);
    return info ? info->size : 0;
}

TEST(MeasureFolder, CountsEachLinkAsItselfAndNeverWalksThroughIt) {
    TempDir dir;
    test::write_file(dir / "target/t.bin", std::string(7, 't'));
    test::write_file(dir / "root/r.bin", std::string(5, 'r'));
    stdfs::create_directory_symlink(dir / "target", dir / "root/to-target");
    stdfs::create_symlink(dir / "target/t.bin", dir / "root/to-file");
    stdfs::create_symlink(dir / "nowhere", dir / "root/dangling");
    stdfs::create_directory_symlink(dir / "root", dir / "root/to-root");  // a cycle back to the top
    stdfs::create_directories(dir / "root/sub");
    stdfs::create_directory_symlink("/", dir / "root/sub/to-everything");
    // A ladder of links: every rung holds two links to the next, 2^20 ways down if followed.
    for (int i = 0; i < 20; ++i) {
        // The links are made before the next rung exists, which is allowed because creating a link
        // doesn't check its target. Folder 20 appears only when bottom.bin is written.
        stdfs::create_directories(dir / "ladder" / std::to_string(i));
        for (const char* name : {"a", "b"})
            stdfs::create_directory_symlink(dir / "ladder" / std::to_string(i + 1), dir / "ladder" / std::to_string(i) / name);
    }
    test::write_file(dir / "ladder/20/bottom.bin", "x");
    stdfs::create_directory_symlink(dir / "ladder/0", dir / "root/ladder");

    std::uint64_t links = 0;
    for (const char* name : {"to-target", "to-file", "dangling", "to-root", "sub/to-everything", "ladder"})
        links += link_size(dir / "root" / name);
    // Six links and r.bin make seven. Only the 5 bytes of r.bin come on top of the links' own
    // sizes; the 7 bytes of t.bin and the one of bottom.bin lie behind links and must not show up.
    EXPECT_EQ(measure_folder(dir / "root"), (FolderMeasure{5 + links, 7}));
    // A link given as the folder itself is no folder to measure.
    EXPECT_EQ(measure_folder(dir / "root/to-target"), (FolderMeasure{0, 0}));
}

TEST(CleanStagingFolder, NeedsConfirmation) {
    TempDir dir;
    test::write_file(dir / "staging/file", "x");
    auto result = clean_staging_folder(dir.path(), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Staging cleanup requires confirmation.");
    EXPECT_TRUE(stdfs::exists(dir / "staging/file"));
}

// The sum is 600 + 300 + 100, so dot-named and nested files count too. The staging folder itself
// has to survive, empty.
TEST(CleanStagingFolder, EmptiesStagingAndReportsTheBytes) {
    TempDir dir;
    test::write_file(dir / "staging/a.zip", std::string(600, 'a'));
    test::write_file(dir / "staging/.tmpAbC123", std::string(300, 'b'));
    test::write_file(dir / "staging/extracted/0123/c.dll", std::string(100, 'c'));
    auto result = clean_staging_folder(dir.path(), true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 1000u);
    EXPECT_TRUE(stdfs::is_directory(dir / "staging"));
    EXPECT_TRUE(stdfs::is_empty(dir / "staging"));

    // Where neither the data folder nor its staging folder exists yet, the call creates them and
    // reports zero bytes.
    TempDir fresh;
    auto created = clean_staging_folder(fresh / "appdata", true);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, 0u);
    EXPECT_TRUE(stdfs::is_directory(fresh / "appdata/staging"));
}

TEST(CleanStagingFolder, AFileThatCannotBeDeletedStopsTheCleanup) {
    TempDir dir;
    test::write_file(dir / "staging/a.zip", "a");
    // Only the removal of a.zip fails; returning nullopt lets other operations go ahead. The error
    // code 32 comes back in the text as the "(os error 32)" suffix.
    FaultHookGuard guard([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Remove && path.filename() == "a.zip") return make_windows_io_error(32, "The process cannot access the file because it is being used by another process.");
        return std::nullopt;
    });
    auto result = clean_staging_folder(dir.path(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "The process cannot access the file because it is being used by another process. (os error 32)");
    EXPECT_TRUE(stdfs::exists(dir / "staging/a.zip"));
}

TEST(PruneUndoneBackupFolders, NeedsConfirmation) {
    TempDir dir;
    test::write_file(backup_folder(dir.path(), kTransaction) / "x.dll", "x");
    // The record is undone and its folder exists, so only the missing confirmation holds the
    // deletion back.
    auto result = prune_undone_backup_folders({record(dir.path(), kTransaction, "undone")}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Backup cleanup requires confirmation.");
    EXPECT_TRUE(stdfs::exists(backup_folder(dir.path(), kTransaction)));
}

TEST(PruneUndoneBackupFolders, RemovesOnlyTheFoldersOfUndoneRecords) {
    TempDir dir;
    stdfs::path one = dir / "vst3";
    stdfs::path two = dir / "clap";
    test::write_file(backup_folder(one, kTransaction) / "a.vst3", std::string(10, 'a'));
    test::write_file(backup_folder(two, kOtherTransaction) / "sub/b.clap", std::string(20, 'b'));
    // Both ids are well-formed hex, so nothing but the record's status can be what keeps these two
    // folders.
    const std::string completed_id(64, 'c');
    const std::string capital_id(64, 'd');
    test::write_file(backup_folder(one, completed_id) / "keep.vst3", "keep");
    test::write_file(backup_folder(one, capital_id) / "keep.vst3", "keep");

    std::vector<InstallationRecord> records{
        record(one, kTransaction, "undone"),
        record(one, completed_id, "completed"),
        record(one, capital_id, "Undone"),
        record(dir / "gone", std::string(64, 'e'), "undone"),  // its backup folder no longer exists
        record(two, kOtherTransaction, "undone"),
    };
    // The status is compared exactly, so "Undone" does not match. The record without a folder
    // stands before the last undone one: the total of 10 + 20 shows that it adds nothing and
    // doesn't end the run.
    auto result = prune_undone_backup_folders(records, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 30u);
    EXPECT_FALSE(stdfs::exists(backup_folder(one, kTransaction)));
    EXPECT_FALSE(stdfs::exists(backup_folder(two, kOtherTransaction)));
    EXPECT_TRUE(stdfs::exists(backup_folder(one, completed_id)));
    EXPECT_TRUE(stdfs::exists(backup_folder(one, capital_id)));

    // Having nothing to prune is a success with zero bytes.
    auto nothing = prune_undone_backup_folders({record(one, completed_id, "completed")}, true);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
}

TEST(PruneUndoneBackupFolders, TransactionIdsThatAreNoIdsAreNeverJoinedIntoAPath) {
    TempDir dir;
    stdfs::path destination = dir / "plugins";
    test::write_file(destination / "Synth.dll", "the user's plug-in");
    test::write_file(destination / ".kestrelbloom-backup/short/x", "x");
    // Joined into a path, ".." would lead to the destination itself, "../.." to its parent and an
    // empty id to the folder holding all its backups. "short" does exist on disk, 63 letters are
    // one too few, and 'g' has the right length but is no hex digit.
    const std::string ids[] = {"..", "../..", "", "short", std::string(63, 'a'), std::string(64, 'g')};
    std::vector<InstallationRecord> records;
    for (const auto& id : ids) records.push_back(record(destination, id, "undone"));
    auto result = prune_undone_backup_folders(records, true);
    // Malformed ids are skipped, they don't fail the call.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 0u);
    EXPECT_EQ(test::read_file(destination / "Synth.dll"), "the user's plug-in");
    EXPECT_TRUE(stdfs::exists(destination / ".kestrelbloom-backup/short/x"));
}

TEST(PruneUndoneBackupFolders, StopsAtTheFirstFolderThatCannotBeDeleted) {
    TempDir dir;
    stdfs::path destination = dir / "plugins";
    test::write_file(backup_folder(destination, kTransaction) / "a.dll", std::string(10, 'a'));
    test::write_file(backup_folder(destination, kOtherTransaction) / "busy.dll", "b");
    test::write_file(backup_folder(destination, std::string(64, 'f')) / "c.dll", "c");
    FaultHookGuard guard([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Remove && path.filename() == "busy.dll") return make_windows_io_error(32, "In use.");
        return std::nullopt;
    });
    // Records are handled in the order given. The first folder is already gone when the second
    // fails, the third is never reached, and the caller gets the error instead of the 10 bytes
    // freed so far.
    auto result = prune_undone_backup_folders({record(destination, kTransaction, "undone"),
                                               record(destination, kOtherTransaction, "undone"),
                                               record(destination, std::string(64, 'f'), "undone")},
                                              true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "In use. (os error 32)");
    EXPECT_FALSE(stdfs::exists(backup_folder(destination, kTransaction)));
    EXPECT_TRUE(stdfs::exists(backup_folder(destination, std::string(64, 'f'))));
}

}  // namespace
}  // namespace kb::archive
