/*
 * Tests the JSON file that links an install transaction to its plug-in id and package digest.
 * Recording reads the present list, replaces or appends one entry and writes the list back through
 * a temporary file that is renamed into place. The tests look at the exact bytes, at what is left
 * in the folder after a failed step, and at the error passed on when the present file cannot be
 * read.
 */
#include "release_install/source_receipts.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/install_fixture.hpp"

namespace kb {
namespace {

// The app data folder does not exist at first: reading gives an empty list and the first record
// creates it. The second receipt for t1 drops the old entry and goes to the end, so t1, t2, t1
// leaves t2 and then t1 with d3.
TEST(SourceReceipts, OneReceiptPerTransactionTheLaterOneAtTheEnd) {
    test::TempDir dir;
    auto app_data = dir / "app-data";
    EXPECT_TRUE(read_source_receipts(app_data)->empty());
    ASSERT_TRUE(record_source_receipt(app_data, "t1", std::string("synth"), std::string("d1")));
    ASSERT_TRUE(record_source_receipt(app_data, "t2", std::string("drums"), std::string("d2")));
    ASSERT_TRUE(record_source_receipt(app_data, "t1", std::string("synth"), std::string("d3")));
    EXPECT_EQ(test::read_file(app_data / "installed-package-sources.json"),
              "[{\"transaction_id\":\"t2\",\"plugin_id\":\"drums\",\"source_digest\":\"d2\"},"
              "{\"transaction_id\":\"t1\",\"plugin_id\":\"synth\",\"source_digest\":\"d3\"}]");
    auto receipts = read_source_receipts(app_data);
    ASSERT_TRUE(receipts);
    EXPECT_EQ(receipts->size(), 2u);
}

// A missing id or digest is a success that does nothing; not even an empty list is created.
TEST(SourceReceipts, NothingIsWrittenWithoutBothIdAndDigest) {
    test::TempDir dir;
    ASSERT_TRUE(record_source_receipt(dir.path(), "t1", std::nullopt, std::string("d")));
    ASSERT_TRUE(record_source_receipt(dir.path(), "t1", std::string("synth"), std::nullopt));
    EXPECT_TRUE(test::InstallFixture::snapshot(dir.path()).empty());
}

TEST(SourceReceipts, FailedWritesKeepTheEarlierFileAndLeaveNoTemporaryFile) {
    struct Case {
        fs::FileOp op;
        const char* prefix;
    };
    const Case cases[] = {
        {fs::FileOp::Write, ""},
        {fs::FileOp::Flush, ""},
        {fs::FileOp::Rename, "failed to persist temporary file: "},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        // The first receipt is written before the hook is set, so there is an earlier file to
        // lose.
        ASSERT_TRUE(record_source_receipt(dir.path(), "t1", std::string("synth"), std::string("d1")));
        std::string kept = test::read_file(dir / "installed-package-sources.json");
        fs::set_fault_hook([&](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
            if (op == c.op) return make_windows_io_error(112);
            return std::nullopt;
        });
        auto recorded = record_source_receipt(dir.path(), "t2", std::string("synth"), std::string("d2"));
        fs::set_fault_hook({});
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error(), std::string(c.prefix) + "There is not enough space on the disk. (os error 112)");
        // The snapshot covers the whole folder, so one comparison shows both that the old contents
        // are intact and that no temporary file remains.
        EXPECT_EQ(test::InstallFixture::snapshot(dir.path()),
                  (std::map<std::string, std::string>{{"installed-package-sources.json", kept}}));
    }
}

// The text is valid JSON but the entry has no source_digest. Recording reports the same error as
// reading, so a damaged list is not quietly replaced by a new one.
TEST(SourceReceipts, UnreadableOrDamagedFileFails) {
    test::TempDir dir;
    test::write_file(dir / "installed-package-sources.json", "[{\"transaction_id\":\"t\",\"plugin_id\":\"p\"}]");
    auto read = read_source_receipts(dir.path());
    ASSERT_FALSE(read);
    auto recorded = record_source_receipt(dir.path(), "t2", std::string("synth"), std::string("d2"));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), read.error());

    // A status call that is denied must not be taken for a missing file, which would read as an
    // empty list.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Status) return make_windows_io_error(5);
        return std::nullopt;
    });
    read = read_source_receipts(dir.path());
    fs::set_fault_hook({});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace kb
