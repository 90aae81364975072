/*
 * Checks the small JSON file that marks an install as in progress, and the storage measurement
 * that reports whether it is there. The marker tests write it into a temporary folder and look at
 * its exact text, its file type, the permissions of the folders made for it and the errors passed
 * on from the system. The measuring test builds staging and backup trees by hand and passes in
 * records, whose destination and id lead to the backup folders.
 */
#include "transaction/install_marker.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(InstallMarker, NamesTheKindOfDestinationAndTheStartTime) {
    struct Case {
        const char* destination;
        const char* kind;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Common Files\\VST3", "protected-plugin-folder"},
        {"\\\\?\\C:\\PROGRAM FILES (x86)\\Steinberg\\VstPlugins", "protected-plugin-folder"},
        {"/home/u/My Program Files Backup", "protected-plugin-folder"},
        {"C:\\Users\\u\\Documents\\VST3", "user-selected-plugin-folder"},
        {"C:\\Program_Files\\VST3", "user-selected-plugin-folder"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto app_data = dir / "not-yet" / "app-data";
        ASSERT_TRUE(write_install_in_progress_marker(app_data, c.destination));
        std::string text = test::read_file(app_data / "install-in-progress.json");
        // regex_match has to cover the whole text, so key order, indent and the missing final line
        // end are fixed as well. Group 1 is the kind, group 2 the digits of the time.
        std::regex shape("\\{\n  \"destinationKind\": \"([a-z-]+)\",\n  \"startedAt\": ([0-9]+)\n\\}");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        EXPECT_EQ(match[1].str(), c.kind) << c.destination;
        // A recent Unix time in seconds serves as the floor, so a zero or a time counted from
        // system start would fail.
        EXPECT_GT(std::stoull(match[2].str()), 1'700'000'000u);
    }
}

TEST(InstallMarker, WritingTwiceReplacesAndClearingIsIdempotent) {
    test::TempDir dir;
    ASSERT_TRUE(write_install_in_progress_marker(dir.path(), "C:\\Program Files\\VST3"));
    ASSERT_TRUE(write_install_in_progress_marker(dir.path(), "D:\\VST3"));
    EXPECT_NE(test::read_file(dir / "install-in-progress.json").find("user-selected"), std::string::npos);
    // Searching for the first kind as well shows that the second write replaced the text and did
    // not add to it.
    EXPECT_EQ(test::read_file(dir / "install-in-progress.json").find("protected"), std::string::npos);
    EXPECT_TRUE(clear_install_in_progress_marker(dir.path()));
    EXPECT_FALSE(fs::exists_nofollow(dir / "install-in-progress.json"));
    // The marker is already gone here; clearing must still succeed so that callers need not check
    // for it first.
    EXPECT_TRUE(clear_install_in_progress_marker(dir.path()));
}

TEST(InstallMarker, ALinkPlantedAtTheMarkerIsReplacedNotWrittenThrough) {
    test::TempDir dir;
    test::write_file(dir / "victim.txt", "precious");
    // Writing by simply opening the marker's name would follow this link and overwrite victim.txt.
    ASSERT_TRUE(fs::create_symlink(dir / "victim.txt", dir / "install-in-progress.json"));
    ASSERT_TRUE(write_install_in_progress_marker(dir.path(), "D:\\VST3"));
    EXPECT_EQ(test::read_file(dir / "victim.txt"), "precious");
    // Queries the name itself without following a link, so a regular file here means the link has
    // been replaced.
    auto marker = fs::symlink_status(dir / "install-in-progress.json");
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->is_regular());
}

TEST(InstallMarker, TheAppDataFolderItMakesIsPrivate) {
    test::TempDir dir;
    // With a mask of zero, the mode passed by the code is the mode the folder gets. Under a common
    // mask such as 022 a folder made with 0777 would end as 0755, and the result would depend on
    // who runs the test. The old mask is put back before the first assertion can leave the test.
    const mode_t old_mask = ::umask(0);
    auto written = write_install_in_progress_marker(dir / "data" / "app-data", "D:\\VST3");
    ::umask(old_mask);
    ASSERT_TRUE(written);
    // The parent is checked too, since both levels were created by the call.
    for (const char* folder : {"data", "data/app-data"})
        EXPECT_EQ(std::filesystem::status(dir / folder).permissions(), std::filesystem::perms::owner_all) << folder;
}

TEST(InstallMarker, FailuresGiveTheOperatingSystemText) {
    test::TempDir dir;
    // Writes a real marker first so that the clear below has a file to remove and reaches the
    // failing operation.
    ASSERT_TRUE(write_install_in_progress_marker(dir.path(), "D:\\VST3"));
    // One hook serves both calls: the clear fails at Remove and the write at Create, so both must
    // give the same text.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Remove || op == fs::FileOp::Create) return make_windows_io_error(32);
        return std::nullopt;
    });
    auto cleared = clear_install_in_progress_marker(dir.path());
    auto written = write_install_in_progress_marker(dir.path(), "D:\\VST3");
    fs::set_fault_hook({});
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "The process cannot access the file because it is being used by another process. (os error 32)");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), cleared.error());
}

// Destination and id together name a backup folder, <destination>/.kestrelbloom-backup/<id>; the
// fields not set here keep their defaults.
InstallationRecord record(std::string id, std::string destination, std::string status = "completed") {
    InstallationRecord r;
    r.transaction_id = std::move(id);
    r.destination_root = std::move(destination);
    r.status = std::move(status);
    return r;
}

TEST(StorageMeasure, CountsStagingBackupFoldersAndTheMarker) {
    test::TempDir dir;
    auto app_data = dir / "app-data";
    // An app data folder that does not exist yet measures as all defaults instead of failing.
    MaintenanceStatus empty = measure_install_storage(app_data, {});
    EXPECT_EQ(empty, MaintenanceStatus{});

    test::write_file(app_data / "staging" / "a.zip", std::string(100, 'a'));
    test::write_file(app_data / "staging" / "extracted" / "p" / "x.dll", std::string(50, 'x'));
    // An empty folder adds neither bytes nor files: the staging total stays 100 + 50 = 150 bytes
    // in 2 files.
    std::filesystem::create_directories(app_data / "staging" / "extracted" / "empty");
    auto vst3 = dir / "VST3";
    test::write_file(vst3 / ".kestrelbloom-backup" / "t1" / "old.dll", std::string(10, 'o'));
    test::write_file(vst3 / ".kestrelbloom-backup" / "t2" / "sub" / "old.dll", std::string(20, 'o'));
    test::write_file(vst3 / ".kestrelbloom-backup" / "t3", "a file, not a folder");
    std::filesystem::create_directories(app_data / "install-in-progress.json");

    // Covers a repeated id, a record already undone whose folder still counts, an id whose backup
    // is a plain file and an id with nothing on disk. The last two add nothing.
    std::vector<InstallationRecord> records = {record("t1", vst3.string()), record("t2", vst3.string(), "undone"),
                                               record("t3", vst3.string()), record("gone", vst3.string()),
                                               record("t1", vst3.string())};
    MaintenanceStatus status = measure_install_storage(app_data, records);
    EXPECT_EQ(status.staging_bytes, 150u);
    EXPECT_EQ(status.staging_files, 2u);
    EXPECT_EQ(status.backup_transactions, 3u);  // t1 twice, t2
    // The t1 folder is added once for each of its two records: 10 + 20 + 10 = 40.
    EXPECT_EQ(status.backup_bytes, 40u);
    EXPECT_FALSE(status.interrupted_install);  // a folder of that name is no marker

    std::filesystem::remove(app_data / "install-in-progress.json");
    ASSERT_TRUE(write_install_in_progress_marker(app_data, vst3.string()));
    EXPECT_TRUE(measure_install_storage(app_data, records).interrupted_install);
}

}  // namespace
}  // namespace kb
