/*
 * Checks the diagnostics report from two sides: the struct that build_support_diagnostics computes
 * from an app-data folder and an install history, and the JSON file that
 * write_support_diagnostics_file makes of it. Each test works in a temporary folder of its own,
 * builds the report first and then examines its fields or the saved file. Refusals are compared by
 * their exact sentence, so a changed wording fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "scanner/support_diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace kb::scanner {
namespace {

constexpr const char* kPrivacy = "Local paths, file hashes, plugin names, usernames, and license data are excluded.";

// Records differ only in status; all share one 64-character id, so the counts tested below cannot
// depend on distinct ids.
InstallationRecord record(std::string status) {
    InstallationRecord r;
    r.transaction_id = std::string(64, '1');
    r.destination_root = "/nowhere";
    r.status = std::move(status);
    return r;
}

TEST(SupportDiagnostics, CountsStorageVersionAndPrivacy) {
    test::TempDir dir;
    fs::Path app_data = dir / "app";
    // Five bytes here and three in the nested folder: 8 bytes in 2 files show that the walk
    // descends and does not count the folder as a file.
    test::write_file(app_data / "staging" / "a.zip", "12345");
    test::write_file(app_data / "staging" / "extracted" / "b", "678");
    test::write_file(app_data / "install-in-progress.json", "{}");
    // The capitalised "Completed" counts towards the history (4) but not towards completed
    // installs (2), so statuses are matched case-sensitively.
    std::vector<InstallationRecord> history = {record("completed"), record("undone"), record("completed"),
                                               record("Completed")};
    // Clock readings on both sides bracket the timestamp, so the test does not depend on a second
    // ticking over.
    auto before = sys::unix_time_seconds();
    auto diagnostics = build_support_diagnostics(app_data, "1.2.3-beta.1+7", 9, history);
    auto after = sys::unix_time_seconds();
    ASSERT_TRUE(diagnostics) << diagnostics.error();
    EXPECT_GE(diagnostics->generated_at, *before);
    EXPECT_LE(diagnostics->generated_at, *after);
    EXPECT_EQ(diagnostics->app_version, "1.2.3-beta.1+7");
    EXPECT_EQ(diagnostics->inventory_count, 9u);
    EXPECT_EQ(diagnostics->history_count, 4u);
    EXPECT_EQ(diagnostics->completed_installs, 2u);
    EXPECT_EQ(diagnostics->undone_installs, 1u);
    EXPECT_EQ(diagnostics->staging_bytes, 8u);
    EXPECT_EQ(diagnostics->staging_files, 2u);
    EXPECT_EQ(diagnostics->backup_transactions, 0u);
    EXPECT_TRUE(diagnostics->interrupted_install);
    EXPECT_EQ(diagnostics->privacy, kPrivacy);
}

TEST(SupportDiagnostics, FileHoldsTheKeysInOrderPrettyWithThePrivacySentence) {
    test::TempDir dir;
    auto diagnostics = build_support_diagnostics(dir / "app", "0.1.0", 0, {});
    ASSERT_TRUE(diagnostics);
    fs::Path destination = dir / "support.json";
    test::write_file(destination, std::string(4096, 'x'));  // an existing file is overwritten whole
    ASSERT_TRUE(write_support_diagnostics_file(*diagnostics, test::text_of(destination)));
    std::string text = test::read_file(destination);
    EXPECT_TRUE(text.starts_with("{\n  \"generated_at\": "));
    EXPECT_FALSE(text.ends_with("\n"));
    // ordered_json keeps the order found in the file; plain nlohmann::json sorts its keys and
    // would hide a wrong order.
    auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "app_version", "inventory_count", "history_count",
                                              "completed_installs", "undone_installs", "staging_bytes", "staging_files",
                                              "backup_bytes", "backup_transactions", "interrupted_install", "privacy"}));
    EXPECT_EQ(json["privacy"], kPrivacy);
    EXPECT_EQ(json["app_version"], "0.1.0");
    EXPECT_EQ(json["interrupted_install"], false);
    EXPECT_TRUE(json["generated_at"].is_number_unsigned());
}

TEST(SupportDiagnostics, DestinationMustEndInLowerCaseJson) {
    test::TempDir dir;
    auto diagnostics = build_support_diagnostics(dir / "app", "0.1.0", 0, {});
    ASSERT_TRUE(diagnostics);
    // ".json" is refused although it ends in the right letters, as nothing stands before the dot;
    // "support.json.bak" shows that only the last extension counts.
    for (const char* name : {"support.JSON", "support", ".json", "support.txt", "support.json.bak"}) {
        auto written = write_support_diagnostics_file(*diagnostics, test::text_of(dir / name));
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error(), "Support diagnostics must be saved as a .json file.") << name;
        EXPECT_FALSE(fs::exists_nofollow(dir / name)) << name;
    }
    // The name passes the extension check here, so the error comes from the system, for the folder
    // that does not exist.
    auto unwritable = write_support_diagnostics_file(*diagnostics, test::text_of(dir / "missing" / "support.json"));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), test::os_error_text(ENOENT, 3));
}

}  // namespace
}  // namespace kb::scanner
