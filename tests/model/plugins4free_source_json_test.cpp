// The `source` argument of download_plugins4free_package.
#include <gtest/gtest.h>

#include "model/json_test_support.hpp"
#include "model/plugins4free_source_json.hpp"

namespace kb {
namespace {

// Takes the whole arguments object and not just the source value, so that a missing source can be
// tested too.
Result<Plugins4FreeDownloadSource> decode(const char* arguments) {
    return decode_plugins4free_source_argument(nlohmann::json::parse(arguments));
}

const std::string prefix = "invalid args `source` for command `download_plugins4free_package`: ";

TEST(Plugins4FreeSource, ReadsObjectsWithExtraKeysAndArraysOfFour) {
    // label inside source and expectedSha256 beside it are both passed over. The array below gives
    // the same values in the order type, pageUrl, pluginId, fileName.
    auto object = decode(R"({"source":{"type":"plugins4free","pageUrl":"https://p","pluginId":"42",
        "fileName":"a.zip","label":"shown"},"expectedSha256":"x"})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->pluginId, "42");
    auto array = decode(R"({"source":["plugins4free","https://p","42","a.zip"]})");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *object);
    // Empty strings are accepted: decoding checks type and count, not content.
    auto empty = decode(R"({"source":["","","",""]})");
    EXPECT_TRUE(empty);
}

// The prefix names argument and command, and the rest tells what was wrong inside the value.
// pluginId has to be text even when it consists of digits.
TEST(Plugins4FreeSource, FailuresAreWrappedInTheBadArgumentSentence) {
    EXPECT_EQ(test::error_text(decode(R"({"source":{"type":"t","pageUrl":"p","pluginId":"1"}})")),
              prefix + "missing field `fileName`");
    EXPECT_EQ(test::error_text(decode(R"({"source":{"type":"t","pageUrl":"p","pluginId":42,"fileName":"f"}})")),
              prefix + "invalid type: integer `42`, expected a string");
    EXPECT_EQ(test::error_text(decode(R"({"source":{"type":"t","pageUrl":null,"pluginId":"1","fileName":"f"}})")),
              prefix + "invalid type: null, expected a string");
    EXPECT_EQ(test::error_text(decode(R"({"source":["t","p","1"]})")),
              prefix + "invalid length 3, expected struct Plugins4FreeDownloadSource with 4 elements");
    EXPECT_EQ(test::error_text(decode(R"({"source":"plugins4free"})")),
              prefix + "invalid type: string \"plugins4free\", expected struct Plugins4FreeDownloadSource");
    // A missing source gets the same prefix, followed by a sentence that names the command and key
    // again.
    EXPECT_EQ(test::error_text(decode(R"({"expectedSha256":"x"})")),
              prefix + "command download_plugins4free_package missing required key source");
}

}  // namespace
}  // namespace kb
