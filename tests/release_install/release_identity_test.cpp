/*
 * Tests how a package folder is hashed into a release digest and how that digest, the install
 * history, the source receipts and the scanned inventory decide whether a package may be
 * installed. The digest tests work on bare temporary folders. The identity tests share a fixture
 * with one package, and the local install helper first runs the check, then copies, appends the
 * history record and writes the receipt. Later checks read those files back from the app data
 * folder. Fault hooks are global, so a test that sets one clears it before its first assertion.
 */
#include "release_install/release_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "release_install/source_receipts.hpp"
#include "support/install_fixture.hpp"
#include "transaction/install_execution.hpp"
#include "transaction/install_history.hpp"
#include "transaction/installation_plan.hpp"

namespace kb {
namespace {

using test::InstallFixture;

const std::string kRefusal(kOtherReleaseRefusal);

// An ASSERT cannot be used in a function that returns a value, so a failed build is reported with
// EXPECT and the caller goes on with an empty plan.
InstallationPlan plan_of(const fs::Path& package, const fs::Path& destination, const std::vector<std::string>& files) {
    auto plan = build_installation_plan(package, destination, files);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? *plan : InstallationPlan{};
}

// The transaction's steps without the lock and marker, as the install command runs them:
// identity, copy (with the digest hashed beside it when the check left it), record, receipt.
Result<InstallExecution> install(const fs::Path& app_data, const InstallationPlan& plan,
                                 const std::optional<std::string>& plugin_id) {
    // The check comes first, so a refused release ends here before any file is copied or recorded.
    auto identity = begin_release_identity(app_data, plan, plugin_id);
    if (!identity) return fail(identity.error());
    InstallOptions options;
    // A set unhashed member means the check passed without a digest. The lambda captures identity
    // by reference and fills its digest while the copy runs, so identity must outlive the
    // execution and the digest may be read only afterwards.
    if (identity->unhashed) options.alongside = [&] { return finish_release_identity(*identity); };
    // With "skip" a file that is already in the destination is left alone, so a repeated install
    // copies only what is missing.
    auto run = execute_installation_plan(fs::Path(plan.source_root), plan, "skip", true, options);
    if (!run) return run;
    if (auto recorded = append_installation_record(app_data, plan, *run, "skip", plugin_id, std::nullopt); !recorded)
        return fail(recorded.error());
    // The receipt shares the transaction id of the history record, which ties the digest to that
    // install. Without a plug-in id or a digest this call succeeds and writes nothing.
    if (auto receipt = record_source_receipt(app_data, run->transaction_id, plugin_id, identity->digest); !receipt)
        return fail(receipt.error());
    return run;
}

// Extending an empty file sets its length without writing data, so a size near the package limit
// costs little time or disk space where the file system supports holes.
void sparse_file(const fs::Path& path, std::uint64_t size) {
    test::write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// Not through the file seam: the fault hooks that call these must not re-enter it.
void append_raw(const fs::Path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
void resize_raw(const fs::Path& path, std::uint64_t size) {
    // The overload with an error code is used because the other one would throw out of the fault
    // hook and through the code under test.
    std::error_code ignored;
    std::filesystem::resize_file(path, size, ignored);
}

// The pair a.txt and a/b.txt tells two orders apart: by whole components "a" comes before "a.txt",
// while as plain strings '.' (0x2E) comes before '/' (0x2F). The expected value is fixed, so a
// change to the order, the separators or the fields fed to the hash shows up here. Digests already
// stored in receipts would stop matching after such a change.
TEST(ReleaseDigest, FeedsLengthPathSizeAndContentInComponentOrder) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "A");
    test::write_file(dir / "a" / "b.txt", "BB");
    test::write_file(dir / "z/\xc3\xa9.dll", "");  // joined as UTF-8 on every system
    std::filesystem::create_directories(dir / "empty" / "folder");
    auto digest = compute_release_source_digest(dir.path());
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, "268c753bf5b30978c942ca07df2a96c449b107e7aebb634fdb327b655f9751be");

    // This is the SHA-256 of no input at all, so an empty package adds no header or terminator to
    // the hash.
    test::TempDir empty;
    EXPECT_EQ(*compute_release_source_digest(empty.path()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ReleaseDigest, RefusesLinksAndPackagesBeyondTheLimits) {
    {
        test::TempDir dir;
        test::write_file(dir / "a.txt", "A");
        std::filesystem::create_symlink(dir / "a.txt", dir / "link.txt");
        auto digest = compute_release_source_digest(dir.path());
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), "Plugin installation paths cannot contain links or junctions.");
    }
    {
        // Sparse files: the limit is judged on sizes before anything is read.
        test::TempDir dir;
        // Each file alone is within the limit. Together they have limit - 1 + 2 = limit + 1 bytes,
        // so it is the sum that is refused.
        sparse_file(dir / "a.bin", kMaxSourcePackageBytes - 1);
        test::write_file(dir / "b.bin", "xy");
        auto digest = compute_release_source_digest(dir.path());
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), "The source package exceeds safe installation limits.");
    }
}

// 20 folders of 1000 files give 20000, which still passes. The files are all empty, so the refusal
// of file 20001 can come only from the count and not from the bytes.
TEST(ReleaseDigest, AcceptsExactlyTwentyThousandFiles) {
    test::TempDir dir;
    for (int folder = 0; folder < 20; ++folder) {
        fs::Path sub = dir / std::to_string(folder);
        std::filesystem::create_directories(sub);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(std::ofstream(sub / std::to_string(i)));
    }
    EXPECT_TRUE(compute_release_source_digest(dir.path()));
    test::write_file(dir / "one-more", "");
    auto digest = compute_release_source_digest(dir.path());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "The source package exceeds safe installation limits.");
}

TEST(ReleaseDigest, AFileGrownBeyondTheLimitSinceTheListingIsTooLarge) {
    test::TempDir dir;
    test::write_file(dir / "a.bin", "abcdef");
    // The listing sees 6 bytes and passes the limit; the file is then enlarged just as it is
    // opened. Returning nullopt lets the open go ahead, so the size must be judged again on the
    // open file, with its own message.
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Open && path.filename() == "a.bin")
            resize_raw(path, kMaxSourcePackageBytes + 1);
        return std::nullopt;
    });
    auto digest = compute_release_source_digest(dir.path());
    // The hook holds references to locals and a failed ASSERT leaves the test at once, so it is
    // removed before any result is checked.
    fs::set_fault_hook({});
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "The source package is too large.");
}

TEST(ReleaseDigest, AFileShrinkingAfterItsSizeWasReadIsNoticed) {
    test::TempDir dir;
    test::write_file(dir / "a.bin", "abcdef");
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        // The size of 6 is already known when the first read starts, and only 2 bytes are left to
        // read. Cutting to 2 again on later reads changes nothing.
        if (op == fs::FileOp::Read && path.filename() == "a.bin") resize_raw(path, 2);
        return std::nullopt;
    });
    auto digest = compute_release_source_digest(dir.path());
    fs::set_fault_hook({});
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "The source package changed while checking its release identity.");
}

TEST(ReleaseDigest, AFileGrowingAfterItsSizeWasReadIsNoticed) {
    test::TempDir dir;
    test::write_file(dir / "a.bin", "abcdef");
    // Only the first read appends, taking the file from 6 to 10 bytes. Appending on every read
    // would keep moving the end of the file away from the reader.
    int reads = 0;
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Read && path.filename() == "a.bin" && ++reads == 1) {
            append_raw(path, "more");
        }
        return std::nullopt;
    });
    auto digest = compute_release_source_digest(dir.path());
    fs::set_fault_hook({});
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "The source package changed while checking its release identity.");
}

// GoogleTest builds a new object for each test, so every test starts with its own package,
// destination and app data and no earlier install. The plan is built anew at each call.
class ReleaseIdentityTest : public ::testing::Test {
protected:
    InstallFixture fx{test::PackageFiles{{"Synth.vst3/Contents/x86_64-win/Synth.vst3", "release one"}, {"Readme.txt", "hello"}}};

    InstallationPlan plan() { return plan_of(fx.package(), fx.destination(), fx.package_files()); }

    // A second release of the same plug-in, extracted beside the first.
    fs::Path second_release(const std::string& binary = "release two") {
        // The paths equal those of the first package and by default only the binary differs.
        // Passing "release one" gives the same contents in another folder.
        fs::Path package = fx.extracted() / "pkg-2";
        test::write_file(package / "Synth.vst3/Contents/x86_64-win/Synth.vst3", binary);
        test::write_file(package / "Readme.txt", "hello");
        return package;
    }
    // The file list is that of the first package, so an extra file in the given package counts in
    // its digest but is not part of the plan.
    InstallationPlan plan_from(const fs::Path& package, const fs::Path& destination) {
        return plan_of(package, destination, fx.package_files());
    }
};

// The receipts file is not valid JSON and would fail a check that read it, so success shows that a
// blank id returns earlier. The outcome is a success holding no digest, which is different from an
// error.
TEST_F(ReleaseIdentityTest, NoOrBlankPluginIdSkipsTheCheck) {
    test::write_file(fx.app_data() / "installed-package-sources.json", "not json");
    for (std::optional<std::string> id : {std::optional<std::string>{}, std::optional<std::string>(""),
                                          std::optional<std::string>(" \t\n")}) {
        auto digest = check_release_identity(fx.app_data(), plan(), id);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, std::nullopt);
    }
}

// With no earlier install there is nothing to compare, yet the full check still hashes the
// package. Only begin_release_identity leaves the digest open in that case.
TEST_F(ReleaseIdentityTest, ReturnsThePackageDigest) {
    auto digest = check_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, *compute_release_source_digest(fx.package()));
}

// A missing installed file does not count as a difference, so the same release can put it back.
// The binary is still there and is skipped, which leaves Readme.txt as the only copied file.
TEST_F(ReleaseIdentityTest, SameReleaseAgainIsARepairEvenWithFilesDeleted) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    std::filesystem::remove(fx.destination() / "Readme.txt");
    auto again = install(fx.app_data(), plan(), std::string("synth"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->copied, std::vector<std::string>{"Readme.txt"});
}

// An equal package digest is not enough: the installed files are compared too, and one with other
// contents refuses the install. Compare the test above, where the file is gone instead of changed.
TEST_F(ReleaseIdentityTest, SameReleaseWithAnAlteredInstalledFileIsRefused) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    test::write_file(fx.destination() / "Readme.txt", "edited");
    auto digest = check_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), kRefusal);
}

// The earlier install is found by catalog id and not by folder, so choosing another destination
// does not get a second release accepted. Trimming serves only to recognise a blank id; " synth"
// and "synth" are two different ids.
TEST_F(ReleaseIdentityTest, AnotherReleaseIsRefusedWhateverTheDestination) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    fs::Path package = second_release();
    for (fs::Path destination : {fx.destination(), fx.root() / "other" / "VST3"}) {
        auto digest = check_release_identity(fx.app_data(), plan_from(package, destination), std::string("synth"));
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error(), kRefusal);
    }
    // Another catalog plug-in is no concern of this one.
    auto other = check_release_identity(fx.app_data(), plan_from(package, fx.root() / "other"), std::string("drums"));
    EXPECT_TRUE(other) << other.error();
    // Ids are compared untrimmed.
    auto padded = check_release_identity(fx.app_data(), plan_from(package, fx.destination()), std::string(" synth"));
    EXPECT_TRUE(padded) << padded.error();
}

TEST_F(ReleaseIdentityTest, AnotherPackageChangingNothingInTheSameFolderPasses) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    // Same files, repacked with an extra file that the plan does not install: another digest.
    fs::Path package = second_release("release one");
    test::write_file(package / "Changelog.txt", "repacked");
    auto digest = check_release_identity(fx.app_data(), plan_from(package, fx.destination()), std::string("synth"));
    ASSERT_TRUE(digest) << digest.error();
    // The first star unwraps the result and the second the optional digest. The digests differ, so
    // the check passed because the planned files equal the installed ones.
    EXPECT_NE(**digest, *compute_release_source_digest(fx.package()));
}

TEST_F(ReleaseIdentityTest, GoneAndUndoneInstallsAreIgnored) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    fs::Path package = second_release();
    // The history and the receipt still name the install, but none of its files exist any more, so
    // another release may go in.
    std::filesystem::remove_all(fx.destination());
    EXPECT_TRUE(check_release_identity(fx.app_data(), plan_from(package, fx.destination()), std::string("synth")));

    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    auto history = read_install_history_file(fx.app_data() / "install-history.json");
    ASSERT_TRUE(history);
    // This time the files stay on disk, so only the status can let the other release pass. The
    // install above appended a further record, hence the loop over all of them.
    for (auto& record : *history) record.status = "undone";
    ASSERT_TRUE(save_install_history(fx.app_data() / "install-history.json", *history));
    auto digest = check_release_identity(fx.app_data(), plan_from(package, fx.root() / "b"), std::string("synth"));
    EXPECT_TRUE(digest) << digest.error();
}

// The history file is input like any other: a recorded path that climbs out of the destination
// stops the check with an error instead of being skipped. This holds even though the same release
// is being installed again. The backslashes count as separators on every system.
TEST_F(ReleaseIdentityTest, UnsafeRecordedPathIsRefused) {
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    auto history = read_install_history_file(fx.app_data() / "install-history.json");
    ASSERT_TRUE(history);
    history->front().copied.push_back("..\\..\\Windows\\win.ini");
    ASSERT_TRUE(save_install_history(fx.app_data() / "install-history.json", *history));
    auto digest = check_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "Unsafe relative path: ..\\..\\Windows\\win.ini");
}

// The ids are pasted in without escaping, so they must be plain text. A size above 1 means an
// entry already follows the bracket and a comma is due; with no entries the file holds "[]".
void write_inventory(const fs::Path& app_data, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = "[";
    for (const auto& [path, id] : entries) {
        if (text.size() > 1) text += ",";
        // Written as JSON text: a Windows path's backslashes are escaped.
        text += "{\"path\":" + nlohmann::json(path).dump() + ",\"format\":\"Vst3\",\"catalog_id\":\"" + id + "\"}";
    }
    test::write_file(app_data / "inventory.json", text + "]");
}

// The first entry exists and has the same id, but its binary differs from the planned one. The
// others name a path that was never created and a plug-in with another id.
TEST_F(ReleaseIdentityTest, ScannedPluginOfTheSameCatalogIdRefusesUnlessItIsTheseFiles) {
    test::write_file(fx.root() / "scanned" / "Synth.vst3" / "Contents" / "x86_64-win" / "Synth.vst3", "old release");
    write_inventory(fx.app_data(), {{fs::path_text(fx.root() / "scanned" / "Synth.vst3"), "synth"},
                                    {fs::path_text(fx.root() / "gone.vst3"), "synth"},
                                    {fs::path_text(fx.root() / "scanned"), "drums"}});
    auto digest = check_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), kRefusal);

    // The scanned plug-in lies inside the bundle of an accepted install: no refusal.
    write_inventory(fx.app_data(), {});
    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    write_inventory(fx.app_data(), {{fs::path_text(fx.destination() / "Synth.vst3"), "synth"}});
    EXPECT_TRUE(check_release_identity(fx.app_data(), plan(), std::string("synth")));
}

// Running the plan directly copies the files without a history record or receipt, so the check can
// learn of them only from the inventory. The path through the link fails with the link error, not
// with the refusal. The direct path passes because the files there equal the planned ones.
TEST_F(ReleaseIdentityTest, ScannedCopyOfThePlannedFilesInTheDestinationPasses) {
    // Installed by hand earlier, found by a scan, now installed through the catalog.
    ASSERT_TRUE(execute_installation_plan(fx.package(), plan(), "skip", true));
    // The inventory keeps the folder as it was scanned: here through a link to the real folder.
    std::filesystem::create_directory_symlink(fx.destination(), fx.root() / "vst3-link");
    write_inventory(fx.app_data(), {{fs::path_text(fx.root() / "vst3-link" / "Synth.vst3"), "synth"}});
    auto digest = check_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "Plugin installation paths cannot contain links or junctions.");

    write_inventory(fx.app_data(), {{fs::path_text(fx.destination() / "Synth.vst3"), "synth"}});
    EXPECT_TRUE(check_release_identity(fx.app_data(), plan(), std::string("synth")));
}

TEST_F(ReleaseIdentityTest, DamagedRecordFilesFailTheCheck) {
    for (const char* name : {"installed-package-sources.json", "install-history.json", "inventory.json"}) {
        // Each file name gets its own fixture, so exactly one record file is damaged at a time and
        // the other two are absent. The error has to give the position of the broken JSON.
        InstallFixture local{test::PackageFiles{{"a.dll", "a"}}};
        test::write_file(local.app_data() / name, "[{");
        auto digest = check_release_identity(local.app_data(), plan_of(local.package(), local.destination(), {"a.dll"}),
                                             std::string("synth"));
        ASSERT_FALSE(digest) << name;
        EXPECT_NE(digest.error().find("line"), std::string::npos) << digest.error();
    }
}

TEST_F(ReleaseIdentityTest, TheDigestIsLeftToTheInstallUnlessAnEarlierInstallNeedsIt) {
    auto first = begin_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->digest);
    ASSERT_TRUE(first->unhashed);
    // Finishing fills in the digest and clears unhashed, so the two members are never both set
    // here.
    ASSERT_TRUE(finish_release_identity(*first));
    EXPECT_EQ(first->digest, *compute_release_source_digest(fx.package()));
    EXPECT_FALSE(first->unhashed);

    ASSERT_TRUE(install(fx.app_data(), plan(), std::string("synth")));
    // Now a receipt for the same id exists and its digest has to be compared, so the package is
    // hashed at once and nothing is left for the copy to do.
    auto again = begin_release_identity(fx.app_data(), plan(), std::string("synth"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->digest, first->digest);
    EXPECT_FALSE(again->unhashed);
}

// The digest hashed beside the copy sees a staged file grow while it reads it: the install
// fails with the release check's sentence and takes its copies back.
TEST_F(ReleaseIdentityTest, APackageChangingWhileHashedBesideTheCopyInstallsNothing) {
    // Readme.txt is read both for the copy and for the hash. Reads on the calling thread are
    // passed over, so the file grows only under the hash running beside it.
    const auto copying_thread = std::this_thread::get_id();
    // The hook can run on several threads at once. The exchange returns the old value, so exactly
    // one read appends.
    std::atomic<bool> grown{false};
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Read && path.filename() == "Readme.txt" && std::this_thread::get_id() != copying_thread &&
            !grown.exchange(true)) {
            append_raw(path, "more");
        }
        return std::nullopt;
    });
    auto run = install(fx.app_data(), plan(), std::string("synth"));
    fs::set_fault_hook({});
    // Without this the test could pass through some other failure, with no hashing on a second
    // thread at all.
    ASSERT_TRUE(grown);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "The source package changed while checking its release identity.");
    // The destination did not exist before, so taking the copies back includes the folder itself.
    // No receipt is found either, because install returns before the recording steps.
    EXPECT_FALSE(std::filesystem::exists(fx.destination()));
    EXPECT_FALSE(std::filesystem::exists(fx.app_data() / "installed-package-sources.json"));
}

}  // namespace
}  // namespace kb
