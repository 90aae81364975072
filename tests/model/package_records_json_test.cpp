// Source receipts and the backup owner file catalog.json.
#include <gtest/gtest.h>

#include "model/json_test_support.hpp"
#include "model/package_records_json.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

TEST(SourceReceipts, CompactFileRoundTrips) {
    std::vector<SourceReceipt> receipts{{"t1", "p1", "d1"}, {"t2", "p2", "d2"}};
    const std::string text = serialize_source_receipts(receipts);
    EXPECT_EQ(text, R"([{"transaction_id":"t1","plugin_id":"p1","source_digest":"d1"},)"
                    R"({"transaction_id":"t2","plugin_id":"p2","source_digest":"d2"}])");
    auto back = deserialize_source_receipts(text);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, receipts);
    EXPECT_EQ(serialize_source_receipt(receipts[0]), R"({"transaction_id":"t1","plugin_id":"p1","source_digest":"d1"})");
    EXPECT_TRUE(deserialize_source_receipts("[]")->empty());
}

// An element is read by key from an object or by position from an array. The array form needs all
// three values, and the length message gives the count found before the count wanted.
TEST(SourceReceipts, FailuresOfElements) {
    EXPECT_EQ(message_of(deserialize_source_receipts(R"([{"transaction_id":"t","plugin_id":"p","source_digest":null}])")),
              "invalid type: null, expected a string");
    EXPECT_EQ(message_of(deserialize_source_receipts(R"([{"transaction_id":"t","source_digest":"d"}])")),
              "missing field `plugin_id`");
    EXPECT_EQ(message_of(deserialize_source_receipts(R"([["t","p"]])")),
              "invalid length 2, expected struct SourceReceipt with 3 elements");
    EXPECT_EQ(message_of(deserialize_source_receipts(R"([7])")), "invalid type: integer `7`, expected struct SourceReceipt");
    // The list is complete after its bracket, so what follows counts as trailing input and not as
    // a bad element.
    EXPECT_EQ(message_of(deserialize_source_receipts(R"([] x)")), "trailing characters");
    EXPECT_TRUE(deserialize_source_receipt(R"(["t","p","d"])"));
}

class BackupOwnerFile : public ::testing::Test {
protected:
    // Puts the bytes on disk and moves the newly opened file into the reader, so the reader's size
    // limit is met on a real file.
    std::expected<BackupOwner, JsonError> read(std::string_view bytes) {
        test::write_file(dir / "catalog.json", bytes);
        auto file = fs::open_read(dir / "catalog.json");
        EXPECT_TRUE(file);
        return read_backup_owner(std::move(*file));
    }
    test::TempDir dir;
};

TEST_F(BackupOwnerFile, WrittenCompactAndReadBack) {
    auto file = fs::create_or_truncate(dir / "catalog.json");
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_backup_owner(*file, {"vendor.synth", "Synth \"One\""}));
    // Closed before the path is opened again for reading, so that the written bytes are in the
    // file.
    file->close();
    EXPECT_EQ(test::read_file(dir / "catalog.json"), R"({"plugin_id":"vendor.synth","name":"Synth \"One\""})");
    auto owner = read(test::read_file(dir / "catalog.json"));
    ASSERT_TRUE(owner) << error_text(owner);
    EXPECT_EQ(owner->name, "Synth \"One\"");
}

// The owner object is 40 bytes long. An x after 5000 blanks is at offset 5040, past the cut at
// 4096, and goes unseen, whereas an x directly behind the object is inside the limit and fails.
TEST_F(BackupOwnerFile, OnlyTheFirst4096BytesAreRead) {
    const std::string owner = R"({"plugin_id":"p","name":"n","version":2})";
    auto spaced = read(owner + std::string(5000, ' '));
    ASSERT_TRUE(spaced) << error_text(spaced);
    EXPECT_EQ(spaced->plugin_id, "p");
    EXPECT_EQ(message_of(read(owner + std::string(5000, ' ') + "x")), "<ok>");
    EXPECT_EQ(message_of(read(owner + "x")), "trailing characters");

    // The text before the first a takes 25 bytes, so the cut comes after 4071 of them, inside the
    // string.
    const std::string long_name = R"({"plugin_id":"p","name":")" + std::string(5000, 'a') + R"("})";
    EXPECT_EQ(message_of(read(long_name)), "EOF while parsing a string");
    // Both members are complete here and the cut falls in the blanks before the closing brace, so
    // it is the object that stays open.
    const std::string late_close = R"({"plugin_id":"p","name":"n")" + std::string(5000, ' ') + "}";
    EXPECT_EQ(message_of(read(late_close)), "EOF while parsing an object");
}

TEST_F(BackupOwnerFile, ArrayFormAndFailures) {
    EXPECT_TRUE(read(R"(["p","n"])"));
    EXPECT_EQ(message_of(read(R"(["p"])")), "invalid length 1, expected struct BackupOwner with 2 elements");
    EXPECT_EQ(message_of(read(R"(["p","n","x"])")), "trailing characters");
    EXPECT_EQ(message_of(read(R"({"plugin_id":"p"})")), "missing field `name`");
    EXPECT_EQ(message_of(read(R"({"plugin_id":"p","plugin_id":"q","name":"n"})")), "duplicate field `plugin_id`");
    EXPECT_EQ(message_of(read("3")), "invalid type: integer `3`, expected struct BackupOwner");
}

TEST_F(BackupOwnerFile, AFailedWriteGivesTheFileErrorsOwnText) {
    auto file = fs::create_or_truncate(dir / "catalog.json");
    ASSERT_TRUE(file);
    // Set after the file has been opened, so the write is the step that fails.
    fs::set_fault_hook([](fs::FileOp op, const fs::Path&) -> std::optional<IoError> {
        if (op == fs::FileOp::Write) return make_windows_io_error(112, "There is not enough space on the disk.");
        return std::nullopt;
    });
    auto written = write_backup_owner(*file, {"p", "n"});
    // Removed before the assertions: a failing ASSERT returns at once and would leave the hook set
    // for later tests.
    fs::set_fault_hook({});
    ASSERT_FALSE(written);
    // An I/O failure has no place in the JSON text, so no line and column follow the message.
    EXPECT_EQ(json_error_to_text(written.error()), "There is not enough space on the disk. (os error 112)");
}

}  // namespace
}  // namespace kb
