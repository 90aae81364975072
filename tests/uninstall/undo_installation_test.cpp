/*
 * Runs the undo of a recorded installation against files in a temporary plug-in folder and a
 * written history, then reads both back. The usual path is to put files on disk, write the
 * records, call undo and compare the error sentence, the files and the stored status. An undo that
 * succeeds deletes the copied files, moves their backups back and turns "completed" into "undone";
 * one that is refused or fails leaves "completed". The last tests call the protected-folder check
 * and the path joining directly, without a history.
 */
#include "uninstall/undo_installation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/name_rules.hpp"
#include "support/temp_dir.hpp"
#include "uninstall/removal_fixture.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

// One sentence answers both for a record already undone and for one whose status is anything but
// "completed", so two tests share it.
const std::string kNotComplete = "This installation has already been undone or is not complete.";

class UndoTest : public ::testing::Test {
protected:
    // Passes std::nullopt for the protected folders, which leaves that check out of the undo;
    // ProtectedFolderCheck passes a list itself.
    Result<InstallationRecord> undo(const std::string& id = "tx1", bool confirmed = true) const {
        return undo_recorded_installation(fx.app_data(), id, confirmed, std::nullopt);
    }
    // Backups lie inside the plug-in folder, one folder per record id, under the same relative
    // path as the installed file: "tx1" and "sub/b.dll" give .kestrelbloom-backup/tx1/sub/b.dll.
    stdfs::path backup_of(const std::string& id, const std::string& relative) const {
        return fx.plugins() / ".kestrelbloom-backup" / id / relative;
    }

    test::RemovalFixture fx;
};

// The second copied path is recorded with a backslash but exists on disk as Synth/readme.txt, so
// the undo must read either separator on every system.
TEST_F(UndoTest, DeletesCopiedFilesAndMarksTheRecordUndone) {
    fx.install_files({{"Synth.dll", "new"}, {"Synth/readme.txt", "doc"}, {"keep.dll", "not ours"}});
    auto other = fx.record("tx0", {"keep.dll"});
    fx.write_history({fx.record("tx1", {"Synth.dll", "Synth\\readme.txt"}), other});

    auto undone = undo();
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(undone->status, "undone");
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "Synth.dll"));
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "Synth/readme.txt"));
    EXPECT_TRUE(stdfs::is_directory(fx.plugins() / "Synth"));  // folders the install made stay
    EXPECT_TRUE(stdfs::exists(fx.plugins() / "keep.dll"));
    auto history = fx.read_history();
    ASSERT_EQ(history.size(), 2u);
    // The returned record has to equal the stored one, and the history keeps its order: the undone
    // record stays at index 0 and is not moved or removed.
    EXPECT_EQ(history[0], *undone);
    EXPECT_EQ(history[1], other);

    // The record now says "undone", so a second undo is refused instead of deleting whatever has
    // since been put at those paths.
    EXPECT_EQ(undo(), fail(kNotComplete));
}

// A file is kept when another record that is still completed, with the same destination folder,
// lists it as copied or as skipped.
TEST_F(UndoTest, AFileAnotherCompletedInstallStillListsStays) {
    fx.install_files({{"Shared.dll", "same"}, {"Skipped.dll", "same"}, {"Own.dll", "own"}, {"Gone.dll", "x"}});
    // The later install found Shared.dll identical and skipped it; an older one copied Skipped.dll
    // too; Gone.dll is listed only by an install already undone.
    auto later = fx.record("tx2", {"Other.dll"});
    // A skipped file counts as needed too: the later install relies on the copy it found, though
    // it wrote nothing itself.
    later.skipped = {"Shared.dll"};
    auto older = fx.record("tx0", {"Skipped.dll"});
    auto undone = fx.record("tx3", {"Gone.dll"});
    // An undone record no longer holds on to its files, so this one must not keep Gone.dll on
    // disk.
    undone.status = "undone";
    auto elsewhere = fx.record("tx4", {"Own.dll"});
    // The same relative name under another root is another file: this record means Other/Own.dll,
    // not the Own.dll that tx1 copied.
    elsewhere.destination_root = (fx.plugins() / "Other").string();
    // The record being undone sits between a later and an older one, so claims have to be found on
    // both sides of it.
    fx.write_history({later, fx.record("tx1", {"Shared.dll", "Skipped.dll", "Own.dll", "Gone.dll"}), older, undone, elsewhere});

    auto result = undo();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(fx.plugins() / "Shared.dll"), "same");
    EXPECT_EQ(test::read_file(fx.plugins() / "Skipped.dll"), "same");
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "Own.dll"));
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "Gone.dll"));
    EXPECT_EQ(fx.read_history()[1].status, "undone");
}

// Install A recorded its folder and a file in one spelling, install B skipped the same file
// under another. Where the file system ignores case both name one file, which B still needs;
// here they are two files, and A's own goes.
TEST_F(UndoTest, AFileSharedUnderAnotherSpellingStaysWhereNamesIgnoreCase) {
    // Takes the folder as text because the cases below differ only in spelling, which is what the
    // comparison has to see through.
    const std::string root = fs::path_text(fx.plugins());
    std::string drive_swapped = root;
    // With a drive letter "C:/x" becomes "c:/x" or the reverse; a path without one stays as it is,
    // and that case then compares equal texts.
    if (drive_swapped.size() > 1 && drive_swapped[1] == ':')
        drive_swapped[0] = static_cast<char>(std::islower(static_cast<unsigned char>(root[0])) ? std::toupper(root[0])
                                                                                              : std::tolower(root[0]));
    const std::string folder_swapped = fs::path_text(fx.root() / "PLUGINS");
    // Install A gets its own root and file spelling, while B keeps the usual plug-in folder and
    // varies only the file name.
    const struct {
        const char* what;
        std::string root_a;
        std::string file_a;
        std::string file_b;
    } cases[] = {
        {"drive letter", drive_swapped, "Shared/Runtime.dll", "Shared/Runtime.dll"},
        {"folder", folder_swapped, "Shared/Runtime.dll", "Shared/Runtime.dll"},
        {"file", root, "Shared/Runtime.dll", "shared/runtime.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const stdfs::path path_a = fs::path_from_utf8(c.root_a + "/" + c.file_a).value();
        const stdfs::path path_b = fx.plugins() / c.file_b;
        test::write_file(path_a, "runtime");
        // Where names ignore case this writes the same file again, hence the same content in both
        // calls.
        test::write_file(path_b, "runtime");
        auto a = fx.record("tx1", {c.file_a, "Own.dll"});
        a.destination_root = c.root_a;
        auto b = fx.record("tx2", {"Other.dll"});
        b.skipped = {c.file_b};
        fx.write_history({b, a});

        auto result = undo();
        ASSERT_TRUE(result) << result.error();
        // B's file must survive in every case. Whether A's path still exists depends on both
        // naming one file: "Shared/Runtime.dll" and "shared/runtime.dll" are one where case is
        // ignored, and two elsewhere.
        EXPECT_TRUE(stdfs::exists(path_b));
        // Without a drive letter the first spelling is the same text.
        EXPECT_EQ(stdfs::exists(path_a), fs::kNamesIgnoreCase || (c.root_a == root && c.file_a == c.file_b));
        // Files left by one case would satisfy or spoil the checks of the next. Where both
        // spellings name one folder, the second call finds nothing, which remove_all accepts.
        stdfs::remove_all(fx.plugins());
        stdfs::remove_all(fx.root() / "PLUGINS");
    }
}

TEST_F(UndoTest, RecordRules) {
    // Confirmation is checked before the history is read: no history exists yet, but the missing
    // confirmation is what gets reported.
    EXPECT_EQ(undo("tx1", false), fail("Undo requires explicit confirmation."));
    EXPECT_EQ(undo(), fail("Installation record not found."));  // no history file
    auto capital = fx.record("capital", {});
    // The status is compared exactly, so a capital letter is enough to make the record count as
    // not complete.
    capital.status = "Completed";
    fx.write_history({capital});
    EXPECT_EQ(undo("capital"), fail(kNotComplete));
    // An id that an existing history lacks gets the same sentence as a history that does not
    // exist.
    EXPECT_EQ(undo("tx"), fail("Installation record not found."));
}

// No file is ever created here. A copied file that is already gone counts as deleted, which also
// lets an undo that stopped halfway be run again.
TEST_F(UndoTest, AlreadyDeletedFileIsFine) {
    fx.write_history({fx.record("tx1", {"gone.dll"})});
    auto undone = undo();
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(fx.read_history()[0].status, "undone");
}

// Every case lists the valid a.dll first, so an undo that deleted as it went would already have
// removed it when it reached the bad entry. Its survival shows that all entries are checked before
// the first deletion.
TEST_F(UndoTest, ValidationFailuresDeleteNothing) {
    fx.install_files({{"a.dll", "a"}, {"b.dll", "b"}, {"folder/inside.txt", "x"}});
    struct Case {
        std::vector<std::string> copied;
        std::vector<std::string> backed_up;
        std::string sentence;
    };
    // The first two cases fail on what is on disk: a folder where a file was recorded, and a
    // backup that was never written. The others fail on the path alone: climbing out directly or
    // after a normal first part, a drive with or without a separator, a network share and a rooted
    // path.
    const std::vector<Case> cases = {
        {{"a.dll", "folder"}, {}, "Recorded destination is no longer a file: folder"},
        {{"a.dll", "b.dll"}, {"b.dll"}, "Required backup is missing: b.dll"},
        {{"a.dll", "..\\x.dll"}, {}, "Unsafe recorded path: ..\\x.dll"},
        {{"a.dll", "a\\..\\..\\x.dll"}, {}, "Unsafe recorded path: a\\..\\..\\x.dll"},
        {{"a.dll", "C:\\x.dll"}, {}, "Unsafe recorded path: C:\\x.dll"},
        {{"a.dll", "C:x.dll"}, {}, "Unsafe recorded path: C:x.dll"},
        {{"a.dll", "\\\\server\\share\\x.dll"}, {}, "Unsafe recorded path: \\\\server\\share\\x.dll"},
        {{"a.dll", "\\x.dll"}, {}, "Unsafe recorded path: \\x.dll"},
    };
    for (const auto& c : cases) {
        auto record = fx.record("tx1", c.copied);
        record.backed_up = c.backed_up;
        fx.write_history({record});
        EXPECT_EQ(undo(), fail(c.sentence));
        EXPECT_TRUE(stdfs::exists(fx.plugins() / "a.dll")) << c.sentence;
        EXPECT_TRUE(stdfs::exists(fx.plugins() / "b.dll")) << c.sentence;
        EXPECT_EQ(fx.read_history()[0].status, "completed");
    }
}

// A leading ".\" and forward slashes stay inside the folder, so they are accepted: ".\x.dll" names
// x.dll.
TEST_F(UndoTest, DotAndSlashFormsAreAccepted) {
    fx.install_files({{"x.dll", "x"}, {"sub/y.dll", "y"}});
    fx.write_history({fx.record("tx1", {".\\x.dll", "sub/y.dll"})});
    ASSERT_TRUE(undo());
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "x.dll"));
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "sub/y.dll"));
}

TEST_F(UndoTest, BackedUpFilesAreMovedBack) {
    fx.install_files({{"a.dll", "new a"}});
    test::write_file(backup_of("tx1", "a.dll"), "old a");
    test::write_file(backup_of("tx1", "sub/b.dll"), "old b");
    // The user already deleted the installed b.dll and its folder.
    auto record = fx.record("tx1", {"a.dll", "sub/b.dll"});
    // Only files that were also copied get their backup back. The third entry has a backup but is
    // not in the copied list, so that backup must stay where it is.
    record.backed_up = {"a.dll", "sub/b.dll", "not-copied.dll"};
    test::write_file(backup_of("tx1", "not-copied.dll"), "stays");
    fx.write_history({record});

    ASSERT_TRUE(undo());
    EXPECT_EQ(test::read_file(fx.plugins() / "a.dll"), "old a");
    // Its folder was missing as well, so the undo has to create "sub" before it can move the
    // backup there.
    EXPECT_EQ(test::read_file(fx.plugins() / "sub/b.dll"), "old b");
    EXPECT_FALSE(stdfs::exists(backup_of("tx1", "a.dll")));
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "not-copied.dll"));
    EXPECT_TRUE(stdfs::exists(backup_of("tx1", "not-copied.dll")));
    EXPECT_TRUE(stdfs::is_directory(fx.plugins() / ".kestrelbloom-backup" / "tx1"));
}

// Ids are not required to be unique; the search stops at the first match and only that record
// changes. Empty file lists undo without error.
TEST_F(UndoTest, FirstOfTwoRecordsWithTheSameIdIsUndone) {
    fx.write_history({fx.record("tx1", {}), fx.record("tx1", {})});
    ASSERT_TRUE(undo());
    auto history = fx.read_history();
    EXPECT_EQ(history[0].status, "undone");
    EXPECT_EQ(history[1].status, "completed");
}

TEST_F(UndoTest, FailedDeletionKeepsTheRecordCompleted) {
    fx.install_files({{"a.dll", "a"}, {"b.dll", "b"}});
    fx.write_history({fx.record("tx1", {"a.dll", "b.dll"})});
    const fs::Path blocked = fx.plugins() / "b.dll";
    {
        // Only the removal of b.dll fails, with Windows error 5; std::nullopt lets any other
        // operation go ahead.
        test::FaultHookGuard guard([blocked](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
            if (op == fs::FileOp::Remove && path == blocked) return make_windows_io_error(5);
            return std::nullopt;
        });
        EXPECT_EQ(undo(), fail("ELEVATION_REQUIRED: Windows blocked remove the installed plugin in this plugin location. "
                               "Close any app using the plugin and try again."));
    }
    // a.dll was deleted before b.dll failed and is not brought back. The record stays "completed",
    // so the undo can be repeated, and the missing a.dll will not stop it.
    EXPECT_FALSE(stdfs::exists(fx.plugins() / "a.dll"));
    EXPECT_TRUE(stdfs::exists(blocked));
    EXPECT_EQ(fx.read_history()[0].status, "completed");
}

TEST_F(UndoTest, ProtectedFolderCheck) {
    fx.install_files({{"x.dll", "x"}});
    auto canonical_plugins = stdfs::canonical(fx.plugins());
    auto canonical_root = stdfs::canonical(fx.root());
    auto record = fx.record("tx1", {"x.dll"});
    // The plug-in folder must lie below a protected folder; being that folder itself is not
    // enough.
    EXPECT_EQ(check_record_in_protected_folders(record, {canonical_plugins}),
              fail("The installation record is outside protected plugin folders."));
    // An empty list protects nothing and refuses the record, unlike std::nullopt, which turns the
    // check off.
    EXPECT_EQ(check_record_in_protected_folders(record, {}),
              fail("The installation record is outside protected plugin folders."));
    EXPECT_TRUE(check_record_in_protected_folders(record, {canonical_root}));

    stdfs::create_directories(fx.root() / "elsewhere");
    stdfs::create_directory_symlink(fx.root() / "elsewhere", fx.plugins() / "linked");
    // The link leads to "elsewhere", which is still below the allowed root but outside the plug-in
    // folder, so the second sentence applies and not the first.
    record.copied = {"x.dll", "linked/y.dll"};
    EXPECT_EQ(check_record_in_protected_folders(record, {canonical_root / "other", canonical_root}),
              fail("An installed file or backup points outside its recorded plugin folder."));

    fx.write_history({record});
    // The same refusal has to come through the full undo, before x.dll is touched.
    EXPECT_EQ(undo_recorded_installation(fx.app_data(), "tx1", true, std::vector<fs::Path>{canonical_plugins}),
              fail("The installation record is outside protected plugin folders."));
    EXPECT_TRUE(stdfs::exists(fx.plugins() / "x.dll"));
}

TEST(JoinRecordedRelativePaths, JoinsInOrderOrRefuses) {
    InstallationRecord record;
    record.destination_root = "/plugins";
    // A record without copied files gives an empty list, not an error.
    EXPECT_EQ(join_recorded_relative_paths(record), std::vector<fs::Path>{});
    record.copied = {"a.dll", "sub\\b.dll"};
    EXPECT_EQ(join_recorded_relative_paths(record), (std::vector<fs::Path>{"/plugins/a.dll", "/plugins/sub/b.dll"}));
    record.copied = {"a.dll", "..\\b.dll"};
    // One bad path refuses the whole list, even though a.dll before it could be joined.
    EXPECT_EQ(join_recorded_relative_paths(record), fail("Unsafe relative path: ..\\b.dll"));
}

}  // namespace
}  // namespace kb
