/*
 * Runs the registry calls against the JSON file that holds the values here, inside a temporary
 * folder. One test writes and reads through the calls alone; the other puts a file in place first
 * and compares its parsed content after two writes. ScopedUserFolders is set up before the first
 * registry call in both, and the store's path is asked for after that.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(Registry, ValuesRoundTripWithTypesAndKeysIgnoreLetterCase) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    // The outer result says whether the read worked, the inner one whether there is a value. An
    // absent value is thus a success that holds nothing, not an error.
    auto missing = registry::get_value("Software\\Kestrelbloom\\Manager", "AcceptedDesktopTerms");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(registry::set_string("Software\\Kestrelbloom\\Manager", "AcceptedDesktopTerms", "1"));
    ASSERT_TRUE(registry::set_value("Software\\Kestrelbloom\\Manager", "Count", {registry::ValueType::Dword, {}, 7}));

    auto text = registry::get_value("software\\kestrelbloom\\manager", "ACCEPTEDDESKTOPTERMS");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->type, registry::ValueType::String);
    EXPECT_EQ((*text)->string, "1");
    auto number = registry::get_value("Software\\Kestrelbloom\\Manager", "Count");
    ASSERT_TRUE(number && *number);
    EXPECT_EQ((*number)->type, registry::ValueType::Dword);
    EXPECT_EQ((*number)->dword, 7u);
}

TEST(Registry, NamesWrittenInAnyLetterCaseAreFoundAndNeverStoredTwice) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    auto file = registry::store_path();
    ASSERT_TRUE(file);
    // As another writer left it: names in mixed case.
    test::write_file(*file, R"({"Software\\Kestrelbloom\\Manager":{"AcceptedDesktopTerms":{"type":"string","data":"1"}},)"
                            R"("SOFTWARE\\Classes\\Kestrelbloom":{"":{"type":"string","data":"URL:Kestrelbloom"}}})");
    auto accepted = registry::get_value("Software\\Kestrelbloom\\Manager", "AcceptedDesktopTerms");
    ASSERT_TRUE(accepted && *accepted);
    EXPECT_EQ((*accepted)->string, "1");
    auto lower = registry::get_value("software\\kestrelbloom\\manager", "accepteddesktopterms");
    ASSERT_TRUE(lower && *lower);

    // The key matches the stored "SOFTWARE\\Classes\\Kestrelbloom" despite its other letters, and
    // the empty name is the entry stored under "". The data changes while the stored spelling of
    // the key stays.
    ASSERT_TRUE(registry::set_string("Software\\Classes\\kestrelbloom", "", "URL:kestrelbloom Protocol"));
    ASSERT_TRUE(registry::set_string("software\\kestrelbloom\\manager", "ACCEPTEDDESKTOPTERMS", "2"));
    // Compared as parsed JSON, so spacing and the order of members do not matter, while a key or
    // name stored a second time in other letters would show as an extra member.
    auto text = nlohmann::json::parse(test::read_file(*file));
    EXPECT_EQ(text, nlohmann::json::parse(
                        R"({"Software\\Kestrelbloom\\Manager":{"AcceptedDesktopTerms":{"type":"string","data":"2"}},)"
                        R"("SOFTWARE\\Classes\\Kestrelbloom":{"":{"type":"string","data":"URL:kestrelbloom Protocol"}}})"));
}

}  // namespace
}  // namespace kb
