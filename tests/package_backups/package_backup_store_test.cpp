/*
 * Checks the store that keeps approved plug-in packages: a staged ZIP is copied into
 * package-backups under app data and can later be copied back to staging. Each plug-in gets a
 * folder named by the SHA-256 of its id, holding catalog.json with the owner and one ZIP per
 * digest. The digest ties the steps together, since it must begin the staged name, names the saved
 * ZIP and is compared with the bytes on both copies. Most tests use a fixture with its own
 * temporary app-data tree, and many then disturb files or links to see which calls refuse, skip or
 * replace them.
 */
#include "package_backups/package_backup_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/fault_hook.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;

// The tests compare these messages whole, so a change of wording in the store must be made here
// too.
const std::string kOnlyThisPackage = "Only this reviewed package in Kestrelbloom staging can be backed up.";
const std::string kInvalidId = "Invalid catalog plugin identifier.";
const std::string kBadDigest = "A reviewed SHA-256 is required to use a local backup.";
const std::string kMismatch = "LOCAL_BACKUP_INVALID: The saved bytes do not match the approved SHA-256.";
const std::string kLinkOrFile = "A local backup directory cannot be a link or a file.";

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast through unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

::testing::AssertionResult is_none(const Result<std::optional<StagedPackage>>& restored) {
    // A restore has three outcomes: an error, a staged package, or success with nothing saved.
    // Only the third passes, and the failure text says which of the others came back.
    if (!restored) return ::testing::AssertionFailure() << "failed: " << restored.error();
    if (restored->has_value()) return ::testing::AssertionFailure() << "staged " << (*restored)->staged_path;
    return ::testing::AssertionSuccess();
}

using test::FaultHookGuard;

// An app-data folder with its staging folder, and packages staged into it.
class BackupStoreTest : public ::testing::Test {
protected:
    // This makes app-data as its parent as well, but not package-backups, which the first save has
    // to create itself.
    void SetUp() override { stdfs::create_directories(staging()); }

    stdfs::path app_data() const { return dir_ / "app-data"; }
    stdfs::path staging() const { return app_data() / "staging"; }
    stdfs::path backups() const { return app_data() / "package-backups"; }
    // The id reaches the disk only as a hash, so its characters and length have no effect on the
    // folder name. The tests compute the name independently of the store.
    stdfs::path plugin_folder(const std::string& id) const { return backups() / sha256_hex(id); }

    // Stages `bytes` as "<digest>-package.zip" and returns its path.
    stdfs::path stage(const std::string& bytes, const std::string& suffix = "package.zip") const {
        // The store accepts a staged file only if its name starts with its digest and a dash, so
        // the prefix is built from the real bytes.
        auto path = staging() / (sha256_hex(bytes) + "-" + suffix);
        test::write_file(path, bytes);
        return path;
    }

    // The digest is taken from the same bytes that are staged, so a failure of this helper comes
    // from the id, the name or the folders and not from a mismatch. Tests that need a mismatch
    // call store_package_backup directly.
    Status save(const std::string& id, const std::string& name, const std::string& bytes) const {
        return store_package_backup(app_data(), id, name, sha256_hex(bytes), stage(bytes));
    }

    std::vector<std::string> names_in(const stdfs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // A directory iterator gives names in no fixed order, so they are sorted before they are
        // compared with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_;
};

TEST_F(BackupStoreTest, SaveListInventoryAndRestoreRoundTrip) {
    const std::string bytes = "PK reviewed package bytes";
    const std::string digest = sha256_hex(bytes);
    // The spaces around the name are there to be trimmed: catalog.json below holds "Synth One".
    ASSERT_TRUE(save("synth-one", "  Synth One  ", bytes));

    auto folder = plugin_folder("synth-one");
    EXPECT_EQ(test::read_file(folder / "catalog.json"), R"({"plugin_id":"synth-one","name":"Synth One"})");
    EXPECT_EQ(test::read_file(folder / (digest + ".zip")), bytes);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{digest + ".zip", "catalog.json"}));

    auto pins = list_package_backup_pins(app_data(), {"synth-one", "unknown"});
    ASSERT_TRUE(pins) << pins.error();
    // An id with no backups gets no key at all, rather than a key with an empty list.
    EXPECT_EQ(*pins, (PackageBackupPinMap{{"synth-one", {digest}}}));

    auto inventory = collect_package_backup_inventory(app_data());
    ASSERT_TRUE(inventory) << inventory.error();
    EXPECT_EQ(*inventory, (std::vector<PackageBackupSummary>{{"synth-one", "Synth One", {digest}}}));

    // With staging gone, the restore has to recreate the folder and can take the bytes only from
    // the saved copy.
    stdfs::remove_all(staging());
    auto restored = restore_backup_to_staging(app_data(), "synth-one", digest);
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(restored->has_value());
    // The returned path is the resolved one, so the expected path is resolved too, in case the
    // temporary folder is itself reached through a link. canonical needs an existing folder, so
    // this line must follow the restore.
    auto staged_path = stdfs::canonical(staging()) / (digest + "-local-reviewed-backup.zip");
    EXPECT_EQ(**restored, (StagedPackage{"local-reviewed-backup", staged_path.string(), "local-reviewed-backup.zip",
                                         bytes.size(), digest}));
    EXPECT_EQ(test::read_file(staged_path), bytes);
}

TEST_F(BackupStoreTest, PluginIdRules) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The length limit is inclusive at 160. Control characters are refused, including DEL and
    // U+0085, which takes two bytes in UTF-8, while other non-ASCII text passes. A leading space
    // is accepted as part of the id.
    const std::vector<Case> cases = {
        {std::string(160, 'a'), true},  {std::string(161, 'a'), false}, {"", false},
        {"tab\there", false},           {"del\x7f", false},             {"nel\xc2\x85", false},
        {" leading-space", true},       {"caf\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        auto folder = hash_plugin_backup_folder(c.id);
        if (c.valid) {
            ASSERT_TRUE(folder) << c.id;
            EXPECT_EQ(*folder, sha256_hex(c.id));
        } else {
            EXPECT_EQ(folder, fail(kInvalidId)) << c.id;
        }
    }
    // The id is judged when the backup folder is opened, after the staged file.
    EXPECT_EQ(save(std::string(161, 'a'), "x", "bytes"), fail(kInvalidId));
    ASSERT_TRUE(save(" leading-space", "x", "bytes"));
    // The id is hashed with its space, so " leading-space" and "leading-space" would have separate
    // folders.
    EXPECT_TRUE(stdfs::is_directory(plugin_folder(" leading-space")));
}

TEST_F(BackupStoreTest, DigestAnyCaseWithWhiteSpace) {
    const std::string bytes = "package";
    const std::string digest = sha256_hex(bytes);
    // Surrounding white space is dropped and the letters are lowered, so what comes back can be
    // used directly in file names.
    EXPECT_EQ(check_reviewed_sha256(" \t" + upper(digest) + "\n"), digest);
    // These are an empty string, 63 digits, 65 digits, and 64 characters of which the first is not
    // a hex digit.
    for (std::string bad : {std::string(), digest.substr(1), digest + "0", "g" + digest.substr(1)}) {
        EXPECT_EQ(check_reviewed_sha256(bad), fail(kBadDigest)) << bad;
    }
    // The digest argument is normalized before it is used, so the staged name matches and the
    // saved ZIP gets the lower-case name.
    ASSERT_TRUE(store_package_backup(app_data(), "p", "P", " " + upper(digest) + " ", stage(bytes)));
    EXPECT_TRUE(stdfs::exists(plugin_folder("p") / (digest + ".zip")));

    // The staged name must begin with the lower-case digest.
    auto upper_named = staging() / (upper(digest) + "-x.zip");
    test::write_file(upper_named, bytes);
    EXPECT_EQ(store_package_backup(app_data(), "p", "P", digest, upper_named), fail(kOnlyThisPackage));
}

TEST_F(BackupStoreTest, StagedPathRules) {
    const std::string bytes = "package";
    const std::string digest = sha256_hex(bytes);
    auto save_path = [&](const stdfs::path& path) { return store_package_backup(app_data(), "p", "P", digest, path); };

    // Name and bytes are right, but the parent is a folder inside staging and not staging itself.
    test::write_file(staging() / "sub" / (digest + "-x.zip"), bytes);
    EXPECT_EQ(save_path(staging() / "sub" / (digest + "-x.zip")), fail(kOnlyThisPackage));
    // This file is in the right folder, but its name starts with the digest of other bytes.
    auto other = stage("other bytes");
    EXPECT_EQ(save_path(other), fail(kOnlyThisPackage));
    test::write_file(dir_ / (digest + "-x.zip"), bytes);
    EXPECT_EQ(save_path(dir_ / (digest + "-x.zip")), fail(kOnlyThisPackage));

    // The name passes the prefix rule, so the call gets as far as looking for the file and gives a
    // more precise error than the general refusal.
    EXPECT_EQ(save_path(staging() / (digest + "-missing.zip")), fail("The staged package is missing."));
    // The root has no parent folder to compare with staging, and a path ending in dot-dot has no
    // file name. Each has its own message.
    EXPECT_EQ(save_path("/"), fail("Missing staged package directory"));
    EXPECT_EQ(save_path(staging() / ".."), fail("Invalid staged package filename"));

    // A name that is the digest and a dash alone, and a parent written another way, pass.
    test::write_file(staging() / (digest + "-"), bytes);
    // The folder sub exists because the first write in this test made it. The parent is compared
    // after it is resolved, not as text.
    EXPECT_TRUE(save_path(staging() / "sub" / ".." / (digest + "-")));
    // Trailing separators and dots still name that file.
    EXPECT_TRUE(save_path(staging().string() + "/" + digest + "-/./"));

    // A staged link is refused even when it points at the right bytes.
    stdfs::create_symlink(staging() / (digest + "-"), staging() / (digest + "-link.zip"));
    EXPECT_EQ(save_path(staging() / (digest + "-link.zip")), fail("A local package archive must be a regular file."));
}

TEST_F(BackupStoreTest, MissingAppDataOrStaging) {
    // Staging goes first while app data remains, then app data itself, so each of the two messages
    // is reached on its own.
    stdfs::remove_all(staging());
    const std::string digest = sha256_hex("x");
    EXPECT_EQ(store_package_backup(app_data(), "p", "P", digest, staging() / (digest + "-x.zip")),
              fail("Kestrelbloom staging is missing."));
    stdfs::remove_all(app_data());
    EXPECT_EQ(store_package_backup(app_data(), "p", "P", digest, staging() / (digest + "-x.zip")),
              fail("Kestrelbloom app data is missing."));
    // Without app data nothing is saved, so nothing is listed, restored or removed.
    EXPECT_EQ(list_package_backup_pins(app_data(), {"p"}), PackageBackupPinMap{});
    EXPECT_EQ(collect_package_backup_inventory(app_data()), std::vector<PackageBackupSummary>{});
    EXPECT_TRUE(is_none(restore_backup_to_staging(app_data(), "p", digest)));
    // An empty id is no error here: without app data the call ends before it looks at the id. The
    // digest is checked earlier still, which is why "zz" fails below.
    EXPECT_TRUE(is_none(restore_backup_to_staging(app_data(), "", digest)));
    EXPECT_TRUE(delete_package_backups(app_data(), "p"));
    EXPECT_TRUE(delete_package_backups(app_data(), ""));
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", "zz"), fail(kBadDigest));
    // None of the calls above may create app data as a side effect.
    EXPECT_FALSE(stdfs::exists(app_data()));

    test::write_file(app_data(), "a file");
    EXPECT_EQ(store_package_backup(app_data(), "p", "P", digest, staging() / (digest + "-x.zip")),
              fail("Kestrelbloom app data is not a directory."));
}

TEST_F(BackupStoreTest, BytesThatDoNotMatchTheDigestAreNotSaved) {
    const std::string digest = sha256_hex("approved");
    auto staged = staging() / (digest + "-x.zip");
    // The name carries the approved digest, so every path check passes and only hashing the
    // content can tell the two apart.
    test::write_file(staged, "tampered");
    EXPECT_EQ(store_package_backup(app_data(), "p", "Plugin", digest, staged), fail(kMismatch));
    // The owner record was written first; no ZIP and no temporary file remain.
    EXPECT_EQ(names_in(plugin_folder("p")), std::vector<std::string>{"catalog.json"});
    // A folder with an owner record but no ZIP is left out of the inventory.
    EXPECT_EQ(collect_package_backup_inventory(app_data()), std::vector<PackageBackupSummary>{});
}

TEST_F(BackupStoreTest, LinkedBackupFoldersAreRefused) {
    auto elsewhere = dir_ / "elsewhere";
    stdfs::create_directories(elsewhere);
    // The link stands at package-backups itself. Its target is an empty real folder, so a store
    // that followed it would leave files there for the emptiness check to find.
    stdfs::create_directory_symlink(elsewhere, backups());
    EXPECT_EQ(save("p", "P", "bytes"), fail(kLinkOrFile));
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", sha256_hex("bytes")), fail(kLinkOrFile));
    EXPECT_EQ(collect_package_backup_inventory(app_data()), fail(kLinkOrFile));
    // Listing skips an id it cannot open.
    EXPECT_EQ(list_package_backup_pins(app_data(), {"p"}), PackageBackupPinMap{});
    EXPECT_TRUE(stdfs::is_empty(elsewhere));

    // Removing a link deletes the link and not its target, so elsewhere can serve again one level
    // down, in place of the plug-in folder.
    stdfs::remove(backups());
    stdfs::create_directories(backups());
    stdfs::create_directory_symlink(elsewhere, plugin_folder("p"));
    EXPECT_EQ(save("p", "P", "bytes"), fail(kLinkOrFile));
    EXPECT_TRUE(stdfs::is_empty(elsewhere));

    stdfs::remove(plugin_folder("p"));
    test::write_file(plugin_folder("p"), "a file");
    EXPECT_EQ(save("p", "P", "bytes"), fail(kLinkOrFile));
}

TEST_F(BackupStoreTest, PathsReachedThroughALinkPointOutsideAppData) {
    stdfs::create_directories(backups());
    auto link = dir_ / "link-to-app-data";
    stdfs::create_directory_symlink(app_data(), link);
    // The child is a real folder, but it resolves to a place under app-data, which is not below
    // the link path passed in. That is reported as outside, with a different message from a child
    // that is itself a link.
    EXPECT_EQ(open_child_folder(link, "package-backups", false),
              fail("A local backup directory points outside Kestrelbloom app data."));

    test::write_file(backups() / "file.zip", "x");
    EXPECT_EQ(check_local_package_file(link / "package-backups" / "file.zip"),
              fail("A local package archive cannot point outside Kestrelbloom app data."));
    EXPECT_EQ(check_local_package_file(backups()), fail("A local package archive must be a regular file."));
    auto missing = check_local_package_file(backups() / "missing.zip");
    // A file that does not exist is a success without a value, so callers can tell "not saved"
    // from "refused".
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

#ifndef _WIN32
// App data reached through a handle held on it: the store works below that handle, so app data
// renamed away and a link put in its place meanwhile change nothing, while links inside app
// data are still refused.
TEST_F(BackupStoreTest, AHeldAppDataFolderIsWorkedInByItsHandleNotByItsNames) {
    auto folder = fs::open_folder(app_data());
    ASSERT_TRUE(folder);
    const fs::Path held = fs::path_through(*folder);
    const std::string bytes = "PK held package";
    const std::string digest = sha256_hex(bytes);
    stage(bytes);
    // The staged path is built from the same held prefix as app data, so the two still agree when
    // the store compares them.
    ASSERT_TRUE(store_package_backup(held, "synth", "Synth", digest, held / "staging" / (digest + "-package.zip")));
    EXPECT_EQ(test::read_file(plugin_folder("synth") / (digest + ".zip")), bytes);

    const auto moved = dir_ / "moved";
    const auto elsewhere = dir_ / "elsewhere";
    // The substitute tree has a staging folder of its own, so a restore that went by the name
    // would succeed and write there. The emptiness check below would then fail.
    stdfs::create_directories(elsewhere / "staging");
    stdfs::rename(app_data(), moved);
    stdfs::create_directory_symlink(elsewhere, app_data());
    auto restored = restore_backup_to_staging(held, "synth", digest);
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(restored->has_value());
    // The returned path keeps the held prefix, since resolving it to a name would tie it to a
    // location that can be renamed.
    EXPECT_EQ((*restored)->staged_path, (held / "staging" / (digest + "-local-reviewed-backup.zip")).string());
    EXPECT_EQ(test::read_file(moved / "staging" / (digest + "-local-reviewed-backup.zip")), bytes);
    EXPECT_TRUE(stdfs::is_empty(elsewhere / "staging"));

    stdfs::remove_all(moved / "staging");
    // The handle covers only the app-data folder. Staging below it is still opened by name, so a
    // link there has to be refused.
    stdfs::create_directory_symlink(elsewhere / "staging", moved / "staging");
    EXPECT_EQ(restore_backup_to_staging(held, "synth", digest), fail(kLinkOrFile));
    EXPECT_TRUE(stdfs::is_empty(elsewhere / "staging"));
}
#endif

TEST_F(BackupStoreTest, SavedCopyAlteredOnDiskFailsTheRestore) {
    const std::string bytes = "package";
    const std::string digest = sha256_hex(bytes);
    ASSERT_TRUE(save("p", "P", bytes));
    auto saved = plugin_folder("p") / (digest + ".zip");
    // The length stays the same and only the last letter changes case, so comparing sizes would
    // not notice it.
    test::write_file(saved, "packagE");
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", digest), fail(kMismatch));
    // A failed restore neither repairs nor deletes the saved file, and it leaves nothing under the
    // staged name.
    EXPECT_EQ(test::read_file(saved), "packagE");
    EXPECT_FALSE(stdfs::exists(staging() / (digest + "-local-reviewed-backup.zip")));

    // A saved package linked to elsewhere is refused as well.
    stdfs::remove(saved);
    // The link leads to the file staged by save, which still holds the right bytes, so it is the
    // link that is refused and not the content.
    stdfs::create_symlink(staging() / (digest + "-package.zip"), saved);
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", digest), fail("A local package archive must be a regular file."));
}

// What a restore finds under the staged name from an earlier restore: only a file of one name
// holding exactly the saved bytes is kept; anything else gives way to a new verified copy.
TEST_F(BackupStoreTest, AnEarlierStagedCopyIsKeptOnlyWhenItHoldsTheSavedBytes) {
    const std::string bytes = std::string(150000, 'z') + "end of package";  // more than one read block
    const std::string digest = sha256_hex(bytes);
    ASSERT_TRUE(save("p", "P", bytes));
    const stdfs::path staged = staging() / (digest + "-local-reviewed-backup.zip");
    const stdfs::path elsewhere = dir_ / "elsewhere.zip";
    std::string first_block_changed = bytes;
    first_block_changed[10] = 'y';
    std::string last_byte_changed = bytes;
    last_byte_changed.back() = 'E';
    // Entries that leave out the last two members get Plain and false: an ordinary file that must
    // be replaced.
    struct Case {
        const char* what;
        std::string bytes;  // written at the staged name first
        // SecondName makes the staged name a hard link. Its bytes are right, but a later write
        // through the other name would change them, so it must not be kept.
        enum { Plain, SecondName, Link } shape = Plain;
        bool kept = false;  // the same file is still at the name afterwards
    };
    for (const Case& c : {
             Case{"the saved bytes", bytes, Case::Plain, true},
             Case{"a byte changed in the first block", first_block_changed},
             Case{"the last byte changed", last_byte_changed},
             Case{"a byte more", bytes + "x"},
             Case{"a byte less", bytes.substr(0, bytes.size() - 1)},
             Case{"nothing", ""},
             Case{"the saved bytes under a second name of another file", bytes, Case::SecondName},
             Case{"a link to the saved bytes", bytes, Case::Link},
         }) {
        SCOPED_TRACE(c.what);
        // Both names are cleared first, because creating a link fails if the name exists and
        // writing to a leftover link would change the other file.
        stdfs::remove(staged);
        stdfs::remove(elsewhere);
        if (c.shape == Case::Plain) {
            test::write_file(staged, c.bytes);
        } else {
            test::write_file(elsewhere, c.bytes);
            if (c.shape == Case::SecondName) stdfs::create_hard_link(elsewhere, staged);
            else stdfs::create_symlink(elsewhere, staged);
        }
        // The status is read without following links, so in the Link case this is the inode of the
        // link and not of its target.
        auto before = fs::symlink_status(staged);
        ASSERT_TRUE(before);

        auto restored = restore_backup_to_staging(app_data(), "p", digest);
        ASSERT_TRUE(restored) << restored.error();
        ASSERT_TRUE(restored->has_value());
        EXPECT_EQ((*restored)->size, bytes.size());
        auto after = fs::symlink_status(staged);
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->is_regular());
        EXPECT_EQ(after->link_count, 1u);
        // The inode tells a file left in place from a new one that took over its name. The bytes
        // alone could not, as both outcomes end with the same content.
        EXPECT_EQ(after->inode == before->inode, c.kept);
        EXPECT_EQ(test::read_file(staged), bytes);
        // The replacement must take over the name and not write through it, so the file at the
        // other end keeps its bytes.
        if (c.shape != Case::Plain) EXPECT_EQ(test::read_file(elsewhere), c.bytes);
    }

    // A saved package changed on disk fails although the staged copy still holds the approved bytes.
    test::write_file(staged, bytes);
    auto saved = plugin_folder("p") / (digest + ".zip");
    std::string altered = bytes;
    altered[20] = 'q';
    test::write_file(saved, altered);
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", digest), fail(kMismatch));
    test::write_file(saved, bytes.substr(0, 1000));
    EXPECT_EQ(restore_backup_to_staging(app_data(), "p", digest), fail(kMismatch));
    EXPECT_EQ(test::read_file(staged), bytes);
}

TEST_F(BackupStoreTest, RestoreOfWhatIsNotSavedIsNone) {
    const std::string digest = sha256_hex("package");
    EXPECT_TRUE(is_none(restore_backup_to_staging(app_data(), "p", digest)));  // no package-backups
    // App data exists now, so the id is examined and an empty one is an error, although no
    // package-backups folder exists yet.
    EXPECT_EQ(restore_backup_to_staging(app_data(), "", digest), fail(kInvalidId));
    ASSERT_TRUE(save("other", "O", "package"));
    EXPECT_TRUE(is_none(restore_backup_to_staging(app_data(), "p", digest)));  // no plug-in folder
    ASSERT_TRUE(save("p", "P", "another package"));
    // The plug-in has a folder and a pin, but for other bytes. The restore looks for the exact
    // digest and does not offer another one.
    EXPECT_TRUE(is_none(restore_backup_to_staging(app_data(), "p", digest)));  // no such pin
}

TEST_F(BackupStoreTest, SavingAgainReplacesTheCopyAndTheOwnerName) {
    ASSERT_TRUE(save("p", "Old Name", "package"));
    // The 250-character name is cut to 200 in the record and is not refused.
    ASSERT_TRUE(save("p", std::string(250, 'n'), "package"));
    EXPECT_EQ(test::read_file(plugin_folder("p") / "catalog.json"),
              R"({"plugin_id":"p","name":")" + std::string(200, 'n') + R"("})");
    // An empty name is accepted too, and it replaces the earlier one.
    ASSERT_TRUE(save("p", "", "package"));
    auto inventory = collect_package_backup_inventory(app_data());
    ASSERT_TRUE(inventory);
    ASSERT_EQ(inventory->size(), 1u);
    EXPECT_EQ((*inventory)[0].name, "");
    // Three saves of the same bytes share one digest, so the folder still holds just one ZIP and
    // catalog.json.
    EXPECT_EQ(names_in(plugin_folder("p")).size(), 2u);
}

TEST_F(BackupStoreTest, TheNextSaveRemovesWhatAnInterruptedSaveLeftBehind) {
    ASSERT_TRUE(save("synth", "Synth", "first package"));
    const stdfs::path folder = plugin_folder("synth");
    // The leftover is recognized by its name, which starts with .tmp; notes.txt does not look like
    // that and has to survive.
    test::write_file(folder / ".tmpQx7Zk2", std::string(100000, 'p'));  // a save killed while copying
    test::write_file(folder / "notes.txt", "the user's");
    // Different bytes have a different digest, so this save adds a second ZIP and keeps the first.
    ASSERT_TRUE(save("synth", "Synth", "second package"));
    std::vector<std::string> kept{sha256_hex("first package") + ".zip", sha256_hex("second package") + ".zip",
                                  "catalog.json", "notes.txt"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(folder), kept);
}

TEST_F(BackupStoreTest, BackupFoldersArePrivate) {
    // With a mask of zero nothing is taken away from the requested mode, so the private
    // permissions must come from the store. The mask belongs to the whole process, so it is put
    // back before the ASSERT that could leave the test early.
    const mode_t old_mask = ::umask(0);
    auto saved = save("synth", "Synth", "package");
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& folder : {backups(), plugin_folder("synth")})
        EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms::owner_all) << folder;
}

TEST_F(BackupStoreTest, ListingDeletionAndForeignFiles) {
    ASSERT_TRUE(save("p", "P", "one"));
    ASSERT_TRUE(save("p", "P", "two"));
    // Pins are listed in digest order, not in the order they were saved.
    auto sorted = std::vector<std::string>{sha256_hex("one"), sha256_hex("two")};
    std::sort(sorted.begin(), sorted.end());
    // Names that are not pins: another case, white space, a folder, a link.
    auto folder = plugin_folder("p");
    test::write_file(folder / (upper(sha256_hex("three")) + ".zip"), "three");
    test::write_file(folder / (sha256_hex("four") + ".ZIP"), "four");
    stdfs::create_directories(folder / (sha256_hex("five") + ".zip"));
    // The link leads to a genuine saved ZIP and has a well-formed name, so it is left out only for
    // being a link.
    stdfs::create_symlink(folder / (sorted[0] + ".zip"), folder / (sha256_hex("six") + ".zip"));

    // The repeated id yields one map entry. The empty id and the one of 200 characters are
    // invalid, yet listing skips them and does not fail as a whole.
    auto pins = list_package_backup_pins(app_data(), {"p", "p", "", std::string(200, 'x')});
    ASSERT_TRUE(pins) << pins.error();
    EXPECT_EQ(*pins, (PackageBackupPinMap{{"p", sorted}}));
    EXPECT_EQ(list_package_backup_pins(app_data(), {}), PackageBackupPinMap{});

    // Deletion is stricter than listing and reports an invalid id. For a valid id that was never
    // saved it succeeds, so repeating a deletion does no harm.
    EXPECT_EQ(delete_package_backups(app_data(), ""), fail(kInvalidId));
    ASSERT_TRUE(delete_package_backups(app_data(), "p"));
    ASSERT_TRUE(delete_package_backups(app_data(), "never-saved"));
    EXPECT_EQ(list_package_backup_pins(app_data(), {"p"}), PackageBackupPinMap{});
    EXPECT_EQ(collect_package_backup_inventory(app_data()), std::vector<PackageBackupSummary>{});
    // Deletion removes only what listing counts as a pin. The other names, the owner record and
    // the folder itself stay.
    std::vector<std::string> kept = {sha256_hex("five") + ".zip", sha256_hex("four") + ".ZIP",
                                     sha256_hex("six") + ".zip", upper(sha256_hex("three")) + ".zip", "catalog.json"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(folder), kept);
}

TEST_F(BackupStoreTest, InventorySkipsForeignAndDamagedFolders) {
    ASSERT_TRUE(save("b-id", "Same", "b"));
    ASSERT_TRUE(save("a-id", "Same", "a"));
    ASSERT_TRUE(save("z-id", "Alpha", "z"));
    ASSERT_TRUE(save("empty", "Empty", "e"));
    // This leaves a folder with an owner record and no ZIP, which must not appear in the result.
    ASSERT_TRUE(delete_package_backups(app_data(), "empty"));
    // An owner naming another id, an unreadable owner, a folder that is no hash.
    ASSERT_TRUE(save("foreign", "Foreign", "f"));
    // The record is well formed, but its id does not hash to the name of the folder it lies in, so
    // the folder is skipped.
    test::write_file(plugin_folder("foreign") / "catalog.json", R"({"plugin_id":"someone-else","name":"F"})");
    ASSERT_TRUE(save("broken", "Broken", "g"));
    // One unreadable record costs only its own folder; the inventory as a whole still succeeds.
    test::write_file(plugin_folder("broken") / "catalog.json", "{not json");
    test::write_file(backups() / "not-a-hash" / "catalog.json", R"({"plugin_id":"x","name":"X"})");

    auto inventory = collect_package_backup_inventory(app_data());
    ASSERT_TRUE(inventory) << inventory.error();
    std::vector<std::string> ids;
    for (const auto& summary : *inventory) ids.push_back(summary.plugin_id);
    // Equal names keep the folder-listing order (by folder name).
    auto same = sha256_hex("a-id") < sha256_hex("b-id") ? std::vector<std::string>{"a-id", "b-id"}
                                                         : std::vector<std::string>{"b-id", "a-id"};
    EXPECT_EQ(ids, (std::vector<std::string>{"z-id", same[0], same[1]}));
}

TEST(CopyPackageVerified, SizeLimitIsInclusiveAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto source_path = dir / "source";
    const std::string bytes(100, 'x');
    test::write_file(source_path, bytes);
    const std::string digest = sha256_hex(bytes);
    // An older file already bears the target name, to show whether a failing copy damages it.
    test::write_file(dir / "out" / "target.zip", "older copy");

    auto at_limit = fs::open_read(source_path);
    ASSERT_TRUE(at_limit);
    // The last argument is the size limit: 100 bytes pass at a limit of 100 and fail at 99 below.
    auto copied = copy_package_verified(*at_limit, dir / "out", "copy.zip", digest, 100);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->size, 100u);
    EXPECT_EQ(copied->path, dir / "out" / "copy.zip");

    // The first copy read the other handle to its end, so the source is opened again to start from
    // the first byte.
    auto over = fs::open_read(source_path);
    ASSERT_TRUE(over);
    // The message is fixed text and speaks of 2 GB even when a caller passes a smaller limit.
    EXPECT_EQ(copy_package_verified(*over, dir / "out", "target.zip", digest, 99),
              fail("The local backup exceeds the 2 GB package limit."));
    EXPECT_EQ(test::read_file(dir / "out" / "target.zip"), "older copy");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"copy.zip", "target.zip"}));
}

TEST(CopyPackageVerified, DiskFullAndFileInUseKeepTheirCodes) {
    test::TempDir dir;
    test::write_file(dir / "source", "bytes");
    stdfs::create_directories(dir / "out");
    // The two operations fail at different stages, one while bytes are being written and one when
    // the finished file should take its name. Each Windows code must reach the caller as its own
    // sentence.
    for (auto [op, code, sentence] : {
             std::tuple{fs::FileOp::Write, 112, std::string("DISK_FULL: Windows reported insufficient disk space.")},
             std::tuple{fs::FileOp::Rename, 32, std::string("FILE_IN_USE: Another application is using the file.")},
         }) {
        // The hook fails only the chosen operation and lets the rest through, so opening the
        // source still works. The captures are written as op = op because a lambda could not
        // capture structured bindings directly before C++20.
        FaultHookGuard guard([op = op, code = code](fs::FileOp called, const fs::Path&) -> std::optional<IoError> {
            if (called == op) return make_windows_io_error(code);
            return std::nullopt;
        });
        auto source = fs::open_read(dir / "source");
        ASSERT_TRUE(source);
        EXPECT_EQ(copy_package_verified(*source, dir / "out", "copy.zip", sha256_hex("bytes")), fail(sentence));
        // At the rename stage the temporary file is already complete, so an empty folder shows
        // that cleanup also runs that late.
        EXPECT_TRUE(stdfs::is_empty(dir / "out"));
    }
}

}  // namespace
}  // namespace kb
