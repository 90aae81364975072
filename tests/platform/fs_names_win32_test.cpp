// Names by which items are reached in a folder, on a system that keeps them as UTF-16: text
// names reach their items and come back unchanged; ill-formed text never throws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kb::fs {
namespace {

TEST(EntryNamesWindows, TextNamesRoundTripAndIllFormedTextTakesReplacementCharacters) {
    test::TempDir dir;
    const std::string replaced = "bad\xEF\xBF\xBD name.dll";
    const struct {
        std::string given;
        std::string named;
    } cases[] = {
        {"caf\xC3\xA9-\xE2\x82\xAC.vst3", "caf\xC3\xA9-\xE2\x82\xAC.vst3"},
        {"\xE9\x9F\xB3\xE6\xA5\xBD.dll", "\xE9\x9F\xB3\xE6\xA5\xBD.dll"},
        {"\xF0\x9F\x8E\xB9.clap", "\xF0\x9F\x8E\xB9.clap"},
        {"bad\xFF name.dll", replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const Path path = entry_path(dir.path(), c.given);
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_EQ(entry_name(path), c.named);
        ASSERT_TRUE(create_new(path));
    }
    auto listed = list_dir(dir.path());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), std::size(cases));
    for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.name);
        EXPECT_TRUE(remove_file(entry_path(dir.path(), entry.name)));
    }
    EXPECT_TRUE(list_dir(dir.path())->empty());
}

}  // namespace
}  // namespace kb::fs
