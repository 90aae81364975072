/*
 * Exercises check_managed_removal, which decides whether an installed plug-in may be removed, and
 * hash_file_within_budget. The fixture provides installed files, a history and a saved restore
 * package; a test then spoils one of them and expects the matching refusal. The check looks up the
 * record by id, judges its owner, status and recorded paths, links on the way and claims by other
 * records, and compares the installed bytes with the package's entries. A successful check can be
 * repeated on the same installation and leaves a staged copy of the package.
 */
#include "uninstall/managed_removal.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "package_backups/package_backup_store.hpp"
#include "platform/name_rules.hpp"
#include "platform/sha256.hpp"
#include "support/temp_dir.hpp"
#include "uninstall/removal_fixture.hpp"

namespace kb {
namespace {

namespace stdfs = std::filesystem;
using test::zip_dir;
using test::zip_file;

const std::string kNotFoundText = test::os_error_text(ENOENT, 2);
const std::string kUnsafeReceipt = "The managed install receipt contains an unsafe relative path.";
const std::string kOutsideOrNotFile = "A managed install file is outside its recorded folder or no longer a regular file.";
const std::string kLink = "A managed removal path contains a link or junction. No files were removed.";
const std::string kShared =
    "An installed file is shared with another managed plugin. Uninstall is blocked to protect that plugin.";
const std::string kSuperseded =
    "A newer installation superseded this receipt. Refresh the library and use its latest installation.";
const std::string kUnsafeZip = "The restore ZIP contains an unsafe path or link.";

// Starts each test with two installed files and a saved package that holds the same bytes, but
// with no history: a test writes that itself before it expects anything but a not-found error.
class ManagedRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        fx.install_files({{"Synth.dll", "synth module"}, {"Synth/readme.txt", "read me"}});
        // The entries carry other paths than the installed files, "Docs/readme-renamed.txt"
        // against "Synth/readme.txt", so a match has to rest on the bytes and not on the name.
        digest = fx.save_package({zip_dir("Synth/"), zip_file("Synth/Synth.dll", "synth module", 8),
                                  zip_file("Docs/readme-renamed.txt", "read me")});
    }

    Status check(const std::string& id = "tx1") const { return check_managed_removal(fx.app_data(), id, digest); }

    test::RemovalFixture fx;
    std::string digest;
};

TEST_F(ManagedRemovalTest, MatchingInstallationIsAuthorizedAndTheRestoreCopyStaged) {
    fx.write_history({fx.record("tx1", {"Synth.dll", "Synth\\readme.txt"})});
    EXPECT_TRUE(check()) << check().error();
    // The fixture's save_package deletes the file it staged, so a copy found here was put there by
    // the check.
    EXPECT_TRUE(stdfs::exists(fx.app_data() / "staging" / (digest + "-local-reviewed-backup.zip")));
    // The digest is judged by the backup store, in any letter case.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check_managed_removal(fx.app_data(), "tx1", upper));
}

TEST_F(ManagedRemovalTest, FlippedByteBlocksAndChangesNothing) {
    fx.write_history({fx.record("tx1", {"Synth.dll", "Synth/readme.txt"})});
    // The length stays the same, so only a comparison of contents can notice the change.
    test::write_file(fx.plugins() / "Synth.dll", "synth modulE");
    auto history_before = test::read_file(fx.history());
    EXPECT_EQ(check(), fail(test::kMismatch));
    EXPECT_EQ(test::read_file(fx.plugins() / "Synth.dll"), "synth modulE");
    EXPECT_EQ(test::read_file(fx.plugins() / "Synth/readme.txt"), "read me");
    EXPECT_EQ(test::read_file(fx.history()), history_before);
}

TEST_F(ManagedRemovalTest, RecordRules) {
    EXPECT_EQ(check(), fail(kNotFoundText));  // no history at all

    auto manual = fx.record("manual", {"Synth.dll"});
    manual.plugin_id.reset();
    // An empty plugin id is to count as no id, the same as the reset one above.
    auto empty_id = fx.record("empty-id", {"Synth.dll"}, "");
    // This record breaks two rules at once, being manual and undone; the manual sentence expected
    // for it fixes the order in which they are judged.
    auto undone_manual = manual;
    undone_manual.transaction_id = "undone-manual";
    undone_manual.status = "undone";
    auto undone = fx.record("undone", {"Synth.dll"});
    undone.status = "undone";
    auto capital = fx.record("capital", {"Synth.dll"});
    capital.status = "Completed";
    // Completed, yet with no copied files, so there is nothing to uninstall; it gets the same
    // refusal as a record that was undone.
    auto nothing_copied = fx.record("nothing", {});
    auto relative_root = fx.record("relative", {"Synth.dll"});
    relative_root.destination_root = "plugins";
    fx.write_history({manual, empty_id, undone_manual, undone, capital, nothing_copied, relative_root});

    const std::string manual_sentence = "Manual and externally installed plugins cannot be removed by Kestrelbloom.";
    const std::string completed_sentence = "Only a completed Kestrelbloom installation can be uninstalled.";
    EXPECT_EQ(check("unknown"), fail("The managed installation receipt could not be found."));
    EXPECT_EQ(check("manual"), fail(manual_sentence));
    EXPECT_EQ(check("empty-id"), fail(manual_sentence));
    EXPECT_EQ(check("undone-manual"), fail(manual_sentence));
    EXPECT_EQ(check("undone"), fail(completed_sentence));
    EXPECT_EQ(check("capital"), fail(completed_sentence));
    EXPECT_EQ(check("nothing"), fail(completed_sentence));
    EXPECT_EQ(check("relative"), fail("The recorded installation folder is not absolute."));
}

TEST_F(ManagedRemovalTest, RecordedPathRules) {
    // The bytes are those of the packaged Synth.dll, so an accepted spelling also passes the
    // comparison with the package and the path alone decides the result.
    fx.install_files({{"sub/x.dll", "synth module"}});
    struct Case {
        std::string path;
        std::optional<std::string> refusal;
    };
    // A leading "." is refused but an inner one is not: "./x.dll" fails while "sub/./x.dll"
    // reaches the installed file. The last two spellings are sound; they fail on what the disk
    // holds, a missing file and a folder.
    const std::vector<Case> cases = {
        {"sub/../x.dll", kUnsafeReceipt}, {"./x.dll", kUnsafeReceipt},  {"\\x.dll", kUnsafeReceipt},
        {"/x.dll", kUnsafeReceipt},       {"C:x.dll", kUnsafeReceipt},  {"x.dll:stream", kUnsafeReceipt},
        {"", kUnsafeReceipt},             {"sub//x.dll", std::nullopt}, {"sub/./x.dll", std::nullopt},
        {"sub\\x.dll", std::nullopt},     {"gone.dll", kNotFoundText},  {"Synth", kOutsideOrNotFile},
    };
    for (const auto& c : cases) {
        fx.write_history({fx.record("tx1", {c.path})});
        auto result = check();
        if (c.refusal) {
            EXPECT_EQ(result, fail(*c.refusal)) << c.path;
        } else {
            EXPECT_TRUE(result) << c.path << ": " << result.error();
        }
    }
    // Both spellings come down to the components "sub" and "x.dll", so they count as one
    // destination although the texts differ.
    fx.write_history({fx.record("tx1", {"sub/x.dll", "sub//x.dll"})});
    EXPECT_EQ(check(), fail("The installation receipt repeats a destination path."));
}

TEST_F(ManagedRemovalTest, LinksOnTheWayAreRefused) {
    // A recorded file reached through a linked folder.
    stdfs::create_directories(fx.root() / "elsewhere");
    // Holds the packaged bytes, so the link is the only thing left to object to.
    test::write_file(fx.root() / "elsewhere" / "x.dll", "synth module");
    stdfs::create_directory_symlink(fx.root() / "elsewhere", fx.plugins() / "linked");
    fx.write_history({fx.record("tx1", {"linked/x.dll"})});
    EXPECT_EQ(check(), fail(kLink));

    // The installation folder itself reached through a link.
    stdfs::create_directory_symlink(fx.plugins(), fx.root() / "plugins-link");
    // The recorded file itself is an ordinary one this time; only the root is a link, so checking
    // the part below the root would not be enough.
    auto record = fx.record("tx1", {"Synth.dll"});
    record.destination_root = (fx.root() / "plugins-link").string();
    fx.write_history({record});
    EXPECT_EQ(check(), fail(kLink));
    EXPECT_TRUE(stdfs::exists(fx.plugins() / "Synth.dll"));
}

TEST_F(ManagedRemovalTest, SharedAndSupersededFiles) {
    auto older = fx.record("older", {"Synth.dll"});
    auto newer = fx.record("newer", {"Synth.dll", "Synth/readme.txt"});
    // Both records carry the same created_at, so their place in the history tells them apart: the
    // first one listed counts as the newer.
    fx.write_history({newer, older});
    EXPECT_EQ(check("older"), fail(kSuperseded));
    EXPECT_TRUE(check("newer"));

    auto other = fx.record("other", {"Synth/./readme.txt"}, "other-plugin");
    auto manual = fx.record("manual", {"Synth.dll"});
    manual.plugin_id.reset();
    // Either sharer blocks whether it is listed before or after the record being removed, unlike
    // the older record of the same plug-in above, which did not object. A manual record has no
    // plug-in id but protects its files all the same.
    for (const auto& sharing : {other, manual}) {
        fx.write_history({newer, sharing});
        EXPECT_EQ(check("newer"), fail(kShared));
        fx.write_history({sharing, newer});
        EXPECT_EQ(check("newer"), fail(kShared));
    }

    // Undone records, and records whose folder or files are gone, do not object.
    auto undone_other = other;
    undone_other.status = "undone";
    auto vanished = fx.record("vanished", {"Synth.dll"}, "other-plugin");
    vanished.destination_root = (fx.root() / "no-such-folder").string();
    auto missing_files = fx.record("missing", {"gone.dll"}, "other-plugin");
    fx.write_history({undone_other, vanished, missing_files, newer});
    EXPECT_TRUE(check("newer"));
}

// A file another install skipped as already there is that install's too; spelled in other
// letter cases it is the same file only where the file system ignores case.
TEST_F(ManagedRemovalTest, FilesAnotherInstallSkippedAreItsToo) {
    const auto newer = fx.record("newer", {"Synth.dll", "Synth/readme.txt"});
    fx.install_files({{"other.dll", "other"}});
    const struct {
        const char* skipped;
        bool shared;
    } cases[] = {
        {"Synth.dll", true},
        {"Synth\\readme.txt", true},
        {"SYNTH/README.TXT", fs::kNamesIgnoreCase},
        {"unrelated.dll", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skipped);
        auto other = fx.record("other", {"other.dll"}, "other-plugin");
        other.skipped = {c.skipped};
        fx.write_history({other, newer});
        if (c.shared) {
            EXPECT_EQ(check("newer"), fail(kShared));
        } else {
            EXPECT_TRUE(check("newer")) << check("newer").error();
        }
    }
}

// Another plug-in's record that reaches an installed file under another path still shares it,
// while a second name of the file (a hard link) is a path of its own.
TEST_F(ManagedRemovalTest, FilesReachedUnderOtherPaths) {
    const auto newer = fx.record("newer", {"Synth.dll", "Synth/readme.txt"});
    stdfs::create_symlink(fx.plugins() / "Synth.dll", fx.plugins() / "alias.dll");
    stdfs::create_directory_symlink(fx.plugins() / "Synth", fx.plugins() / "Synth-alias");
    stdfs::create_directory_symlink(fx.plugins(), fx.root() / "plugins-alias");
    stdfs::create_hard_link(fx.plugins() / "Synth.dll", fx.plugins() / "second-name.dll");
    fx.install_files({{"other.dll", "other"}});
    // The relative path is the same and the roots differ as text; the two meet only once the
    // folder link is resolved. The link belongs to the other record, so the answer is the
    // shared-file refusal and not the one for links.
    auto through_folder_link = fx.record("other", {"Synth.dll"}, "other-plugin");
    through_folder_link.destination_root = (fx.root() / "plugins-alias").string();
    struct Case {
        const char* what;
        InstallationRecord other;
        bool shared;
    };
    for (const Case& c : {
             Case{"a link to the file", fx.record("other", {"other.dll", "alias.dll"}, "other-plugin"), true},
             Case{"a link to its folder", fx.record("other", {"Synth-alias/readme.txt"}, "other-plugin"), true},
             Case{"a link to the plug-in folder", through_folder_link, true},
             Case{"a second name of the file", fx.record("other", {"second-name.dll"}, "other-plugin"), false},
         }) {
        SCOPED_TRACE(c.what);
        fx.write_history({c.other, newer});
        if (c.shared) {
            EXPECT_EQ(check("newer"), fail(kShared));
        } else {
            EXPECT_TRUE(check("newer")) << check("newer").error();
        }
    }
}

TEST_F(ManagedRemovalTest, RestorePackageMustBeSaved) {
    fx.write_history({fx.record("tx1", {"Synth.dll"})});
    EXPECT_EQ(check_managed_removal(fx.app_data(), "tx1", sha256_hex("something else")),
              fail("Save a verified restore package before uninstalling this plugin."));
    EXPECT_EQ(check_managed_removal(fx.app_data(), "tx1", "not a digest"),
              fail("A reviewed SHA-256 is required to use a local backup."));
}

TEST_F(ManagedRemovalTest, UnsafeRestorePackagesAreRefusedBeforeInstalledFilesAreRead) {
    fx.write_history({fx.record("tx1", {"Synth.dll"})});
    // The first entry matches the installed file in each package, so the second alone causes the
    // refusal. The link is refused although no installed file needs it.
    const std::vector<std::vector<test::ZipFixtureEntry>> unsafe = {
        {zip_file("Synth.dll", "synth module"), zip_file("../x.dll", "x")},
        {zip_file("Synth.dll", "synth module"), zip_file("a/../../x.dll", "x")},
        {zip_file("Synth.dll", "synth module"), zip_file("C:/x.dll", "x")},
        {zip_file("Synth.dll", "synth module"), test::zip_symlink("unrelated-link", "/etc/passwd")},
    };
    // A package without the installed bytes is readable but does not match.
    digest = fx.save_package({zip_file("Other.dll", "other module")});
    EXPECT_EQ(check(), fail(test::kMismatch));

    // Opening an installed file would fail: the package must be refused before that.
    const fs::Path installed = fx.plugins() / "Synth.dll";
    // The hook fails the opening of Synth.dll alone and lets other operations through, so an early
    // read of it would show as FILE_IN_USE in place of the ZIP refusal.
    test::FaultHookGuard guard([installed](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Open && path == installed) return make_windows_io_error(32);
        return std::nullopt;
    });
    for (const auto& entries : unsafe) {
        digest = fx.save_package(entries);
        EXPECT_EQ(check(), fail(kUnsafeZip)) << entries[1].name;
    }
    // With a package that has no unsafe entry the check does get as far as the installed file,
    // which proves the hook was active in the loop above.
    digest = fx.save_package({zip_file("Synth.dll", "synth module")});
    EXPECT_EQ(check(), fail("FILE_IN_USE: Another application is using the file."));
}

TEST_F(ManagedRemovalTest, EntryLimit) {
    fx.install_files({{"f0.dll", "0"}});
    fx.write_history({fx.record("tx1", {"f0.dll"})});
    std::vector<test::ZipFixtureEntry> entries;
    // Each entry holds its own index as text, so the entry "f0.dll" holds "0" and matches the
    // installed file. Exactly kRestoreZipEntryLimit entries pass; the one added afterwards is too
    // many, even though the match is still there.
    for (std::size_t i = 0; i < kRestoreZipEntryLimit; ++i) entries.push_back(zip_file("f" + std::to_string(i) + ".dll", std::to_string(i)));
    digest = fx.save_package(entries);
    EXPECT_TRUE(check());
    entries.push_back(zip_file("one-more.dll", "x"));
    digest = fx.save_package(entries);
    EXPECT_EQ(check(), fail("The restore ZIP contains too many entries."));
}

TEST_F(ManagedRemovalTest, DamagedRestorePackage) {
    fx.write_history({fx.record("tx1", {"Synth.dll"})});
    auto encrypted = zip_file("Synth.dll", "synth module");
    encrypted.flags |= 0x0001;
    digest = fx.save_package({encrypted});
    EXPECT_EQ(check(), fail("unsupported Zip archive: Password required to decrypt file"));

    // The fixture's save_package builds real archives, so these bytes go to the store by hand. The
    // store takes them, as their digest is right; that they are no ZIP comes out when the check
    // reads them.
    std::string not_a_zip = "this is no ZIP archive at all";
    std::string bad_digest = sha256_hex(not_a_zip);
    test::write_file(fx.app_data() / "staging" / (bad_digest + "-x.zip"), not_a_zip);
    ASSERT_TRUE(store_package_backup(fx.app_data(), "synth", "Synth", bad_digest,
                                     fx.app_data() / "staging" / (bad_digest + "-x.zip")));
    auto result = check_managed_removal(fx.app_data(), "tx1", bad_digest);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not read the verified restore ZIP: ")) << result.error();
}

TEST(HashWithinBudget, BudgetIsInclusiveAndShared) {
    test::TempDir dir;
    test::write_file(dir / "f", std::string(70000, 'x'));
    // Opens the file anew on each call, as hashing reads it to the end, and passes the budget by
    // reference so that the caller sees what is left.
    auto hash = [&](std::uint64_t& budget) {
        auto file = fs::open_read(dir / "f");
        EXPECT_TRUE(file);
        return hash_file_within_budget(*file, budget);
    };
    // Hashing 70000 bytes takes the budget from 70000 to 0, which is still allowed; starting from
    // 69999 it is one byte short and the same file is refused.
    std::uint64_t budget = 70000;
    auto exact = hash(budget);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, (ContentDigest{70000, sha256_hex(std::string(70000, 'x'))}));
    EXPECT_EQ(budget, 0u);
    std::uint64_t short_budget = 69999;
    EXPECT_EQ(hash(short_budget), fail("The restore package exceeds the safety size limit."));
}

}  // namespace
}  // namespace kb
