/*
 * Writes a string and a number through the registry calls and reads them back with their types,
 * the string under a key and name in other letter case. It looks at results alone, not at how the
 * values are stored.
 */
#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "support/temp_dir.hpp"

namespace kb {
namespace {

TEST(Registry, ValuesRoundTripWithTypesAndKeysIgnoreLetterCase) {
    test::TempDir dir;
    test::ScopedUserFolders folders(dir.path());
    // Reading before anything is written must succeed with an empty inner value.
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

}  // namespace
}  // namespace kb
