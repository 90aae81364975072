/*
 * Exercises the JSON install history by appending records, saving whole lists and loading the file
 * back. Most tests write into a fresh temporary folder, then either load the records or compare
 * the raw bytes, so the reader, the writer and the on-disk layout are each pinned down. The
 * failure tests set a hook that sees file operations and can answer one with an error. That hook
 * is shared state: it stays in force until it is replaced by an empty one, so each test clears it
 * before its first assertion on the outcome.
 */
#include "transaction/install_history.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

// Fills just the destination, the one plan field these tests look for again in a stored record.
InstallationPlan plan_for(std::string destination) {
    InstallationPlan plan;
    plan.destination_root = std::move(destination);
    return plan;
}

// The fixed skipped entry differs from the default copied entry, so mixing up the two lists would
// show in the stored record.
InstallExecution execution(std::string id, std::vector<std::string> copied = {"a.dll"}) {
    return InstallExecution{std::move(id), std::move(copied), {"b.dll"}, {}, "completed"};
}

// A history file that does not exist loads as an empty list, not as an error, which is what lets
// the first append start from nothing.
TEST(InstallHistory, FirstAppendCreatesTheFolderAndAOneRecordFile) {
    test::TempDir dir;
    // Two folder levels are absent here, so the append has to create the parent as well as the
    // folder itself.
    auto app_data = dir / "missing" / "app-data";
    auto none = read_install_history_file(app_data / "install-history.json");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Taken before the append so that it is a lower bound for the time stored in the record.
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(append_installation_record(app_data, plan_for("/plugins/VST3"), execution("t1"), "backup",
                                           std::string("synth"), std::nullopt));
    auto records = read_install_history_file(app_data / "install-history.json");
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 1u);
    const InstallationRecord& r = records->front();
    EXPECT_EQ(r.transaction_id, "t1");
    EXPECT_EQ(r.plugin_id, "synth");
    EXPECT_EQ(r.plugin_name, std::nullopt);
    EXPECT_EQ(r.destination_root, "/plugins/VST3");
    EXPECT_EQ(r.copied, std::vector<std::string>{"a.dll"});
    EXPECT_EQ(r.skipped, std::vector<std::string>{"b.dll"});
    EXPECT_EQ(r.conflict_policy, "backup");
    EXPECT_EQ(r.status, "completed");
    // The record holds whole seconds since the epoch, so the start time is cut down to whole
    // seconds too. A start at 100.9 becomes 100, and a record stamped 100 still satisfies the
    // lower bound. The five seconds above it leave room for a slow append.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(r.created_at, static_cast<std::uint64_t>(seconds));
    EXPECT_LE(r.created_at, static_cast<std::uint64_t>(seconds) + 5);
    EXPECT_FALSE(fs::exists_nofollow(app_data / "install-history.json.tmp"));
}

TEST(InstallHistory, FileIsThePrettyArrayWithoutAFinalLineEnd) {
    test::TempDir dir;
    // The fields are given by position. The absent plugin name must come out as null instead of
    // being dropped, and the fixed time 7 keeps the expected text constant.
    InstallationRecord record{"t1", std::string("synth"), std::nullopt, 7, "C:\\VST3", {"a.dll"}, {}, {}, "skip",
                              "completed"};
    ASSERT_TRUE(save_install_history(dir / "install-history.json", {record}));
    // Compares every byte: two-space indent, key order, one list entry per line, an empty list as
    // [] on its key's line, and no line end after the last bracket. The path has one backslash in
    // memory and two in the JSON, which takes four in this literal.
    EXPECT_EQ(test::read_file(dir / "install-history.json"),
              "[\n"
              "  {\n"
              "    \"transaction_id\": \"t1\",\n"
              "    \"plugin_id\": \"synth\",\n"
              "    \"plugin_name\": null,\n"
              "    \"created_at\": 7,\n"
              "    \"destination_root\": \"C:\\\\VST3\",\n"
              "    \"copied\": [\n"
              "      \"a.dll\"\n"
              "    ],\n"
              "    \"skipped\": [],\n"
              "    \"backed_up\": [],\n"
              "    \"conflict_policy\": \"skip\",\n"
              "    \"status\": \"completed\"\n"
              "  }\n"
              "]");
}

// After t1 and t2 the order is t2, t1. Appending t1 again drops the old t1 and puts the new one in
// front, giving t1, t2 with the size still 2.
TEST(InstallHistory, NewestFirstAndASameIdReplacesTheOlderRecord) {
    test::TempDir dir;
    ASSERT_TRUE(append_installation_record(dir.path(), plan_for("/a"), execution("t1"), "skip", {}, {}));
    ASSERT_TRUE(append_installation_record(dir.path(), plan_for("/b"), execution("t2"), "skip", {}, {}));
    auto records = read_install_history_file(dir / "install-history.json");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].transaction_id, "t2");

    // The explicit empty braces give an empty copied list; the default with a.dll applies only
    // when the argument is left out.
    ASSERT_TRUE(append_installation_record(dir.path(), plan_for("/c"), execution("t1", {}), "skip", {}, {}));
    records = read_install_history_file(dir / "install-history.json");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].transaction_id, "t1");
    EXPECT_EQ((*records)[0].destination_root, "/c");
    EXPECT_EQ((*records)[1].transaction_id, "t2");
}

TEST(InstallHistory, DamagedFilesFailAndKeepTheirBytes) {
    // Three kinds of damage: valid JSON that is not an array, an array cut off in the middle, and
    // a complete array followed by extra text. The last one shows that the parser must reach the
    // end of the file.
    for (std::string text : {std::string("{}"), std::string("[{\"transaction_id\":"), std::string("[] x")}) {
        test::TempDir dir;
        test::write_file(dir / "install-history.json", text);
        auto loaded = read_install_history_file(dir / "install-history.json");
        ASSERT_FALSE(loaded) << text;
        EXPECT_NE(loaded.error().find(" at line "), std::string::npos) << loaded.error();
        auto appended = append_installation_record(dir.path(), plan_for("/a"), execution("t1"), "skip", {}, {});
        ASSERT_FALSE(appended);
        // The append reports the very error of the load, so it reads the old history first and
        // stops there. Carrying on with an empty list would replace the damaged file and lose
        // whatever could still be recovered by hand.
        EXPECT_EQ(appended.error(), loaded.error());
        EXPECT_EQ(test::read_file(dir / "install-history.json"), text);
    }
}

TEST(InstallHistory, AFolderInItsPlaceIsAnErrorNotAnEmptyHistory) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "install-history.json");
    auto loaded = read_install_history_file(dir / "install-history.json");
    ASSERT_FALSE(loaded);
    // Windows refuses to open a folder as a file as it refuses a file the user may not read.
    EXPECT_EQ(loaded.error(), test::os_error_text(EISDIR, 5));
}

TEST(InstallHistory, OnlyNotFoundReadsAsEmpty) {
    test::TempDir dir;
    ASSERT_TRUE(append_installation_record(dir.path(), plan_for("/a"), execution("t1"), "skip", {}, {}));
    std::string kept = test::read_file(dir / "install-history.json");
    // Makes the status query on the history file fail with access denied although the file exists.
    // If that were taken for a missing file, the append below would write a history holding t2
    // alone and t1 would be gone.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (op == fs::FileOp::Status && path.filename() == "install-history.json") return make_windows_io_error(5);
        return std::nullopt;
    });
    auto loaded = read_install_history_file(dir / "install-history.json");
    auto appended = append_installation_record(dir.path(), plan_for("/b"), execution("t2"), "skip", {}, {});
    // Cleared ahead of the assertions because a failing ASSERT returns from the test at once and
    // would leave the hook active for the tests that follow.
    fs::set_fault_hook({});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Access is denied. (os error 5)");
    ASSERT_FALSE(appended);
    EXPECT_EQ(test::read_file(dir / "install-history.json"), kept);
}

TEST(InstallHistory, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    // Each of these steps comes before the new content takes the real name, so a failure in one of
    // them must leave the first record's file byte for byte as it was.
    for (fs::FileOp failing : {fs::FileOp::Write, fs::FileOp::Flush, fs::FileOp::Rename}) {
        test::TempDir dir;
        ASSERT_TRUE(append_installation_record(dir.path(), plan_for("/a"), execution("t1"), "skip", {}, {}));
        std::string kept = test::read_file(dir / "install-history.json");
        // Set after the first append, which has to succeed. The path is ignored, so the chosen
        // operation fails for whichever file it touches.
        fs::set_fault_hook([&](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
            if (op == failing) return make_windows_io_error(112);
            return std::nullopt;
        });
        auto appended = append_installation_record(dir.path(), plan_for("/b"), execution("t2"), "skip", {}, {});
        fs::set_fault_hook({});
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), "There is not enough space on the disk. (os error 112)");
        EXPECT_EQ(test::read_file(dir / "install-history.json"), kept);
        // The failed save must also remove its half-finished sibling file.
        EXPECT_FALSE(fs::exists_nofollow(dir / "install-history.json.tmp"));
    }
}

TEST(InstallHistory, FlushesTheTemporaryFileBeforeTheRename) {
    test::TempDir dir;
    std::vector<fs::FileOp> ops;
    // This hook only watches: it notes flushes and renames and returns no error, so the save runs
    // normally. Both names are accepted, so the note does not depend on which end of the rename is
    // passed in.
    fs::set_fault_hook([&](fs::FileOp op, const fs::Path& path) -> std::optional<IoError> {
        if (path.filename() == "install-history.json.tmp" || path.filename() == "install-history.json")
            if (op == fs::FileOp::Flush || op == fs::FileOp::Rename) ops.push_back(op);
        return std::nullopt;
    });
    auto saved = save_install_history(dir / "install-history.json", {});
    fs::set_fault_hook({});
    ASSERT_TRUE(saved);
    // The order matters for a crash: a rename that reached the disk before the data could leave
    // the real name on an incomplete file.
    EXPECT_EQ(ops, (std::vector<fs::FileOp>{fs::FileOp::Flush, fs::FileOp::Rename}));
    EXPECT_EQ(test::read_file(dir / "install-history.json"), "[]");
}

}  // namespace
}  // namespace kb
