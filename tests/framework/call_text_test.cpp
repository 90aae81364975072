#include "framework/call_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kb::framework {
namespace {

TEST(CallText, ReplacesOnlyUnpairedSurrogateEscapesInsideStrings) {
    const struct {
        std::string text;
        std::optional<std::string> replaced;
    } cases[] = {
        {R"({"a":"plain"})", std::nullopt},
        {R"({"a":"\ud83c\udfb9 keys"})", std::nullopt},                       // a whole pair
        {R"({"a":"\uD83C\uDFB9"})", std::nullopt},                             // upper-case digits
        {R"({"a":"\\ud800"})", std::nullopt},                                  // an escaped backslash, then text
        {R"({"a":"\u00e9\n\"\ud800\""})", R"({"a":"\u00e9\n\"\ufffd\""})"},
        {R"({"a":"x\ud800"})", R"({"a":"x\ufffd"})"},                          // high alone, at the end
        {R"({"a":"\udc00x"})", R"({"a":"\ufffdx"})"},                          // low alone
        {R"({"a":"\ud800\ud800\udc00"})", R"({"a":"\ufffd\ud800\udc00"})"},    // a high before a whole pair
        {R"({"a":"\udc00\ud800"})", R"({"a":"\ufffd\ufffd"})"},                // low then high is no pair
        {R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})"},
        {R"({"\ud800":1})", R"({"\ufffd":1})"},                                // in a key
        {R"({"a":"\ud80"})", std::nullopt},                                    // not an escape the parser takes
    };
    for (const auto& c : cases) EXPECT_EQ(replace_unpaired_surrogate_escapes(c.text), c.replaced) << c.text;
}

TEST(CallText, NamesTheArgumentAndTheCommandOfAnUndecodableCall) {
    const struct {
        std::string text;
        std::optional<std::string> sentence;
    } cases[] = {
        {R"({"cmd":"greet","args":{"name":"A\ud800"}})",
         "invalid args `name` for command `greet`: unpaired surrogate in a string escape"},
        // The first one found names the argument; the command may come after the arguments.
        {R"({"args":{"ok":"x","entries":[{"path":"/p","display_name":"\udfff"}],"later":"\ud800"},"cmd":"persist_inventory","id":4})",
         "invalid args `entries` for command `persist_inventory`: unpaired surrogate in a string escape"},
        {R"({"cmd":"match_catalog","args":{"catalog":[{"aliases":["\ud83c\udfb9","\ud83c"]}]}})",
         "invalid args `catalog` for command `match_catalog`: unpaired surrogate in a string escape"},
        // Not an argument's value: the bridge's own refusals stand.
        {R"({"cmd":"greet\ud800","args":{}})", std::nullopt},
        {R"({"cmd":"greet","args":{"na\ud800me":"A"}})", std::nullopt},
        {R"({"args":{"name":"\ud800"}})", std::nullopt},
        {R"({"cmd":"greet","args":"\ud800"})", std::nullopt},
        {R"({"cmd":"greet","args":{"name":"A"}})", std::nullopt},
        {R"({"cmd":"greet","args":{"name":"\ud800"})", std::nullopt},  // broken for another reason too
    };
    for (const auto& c : cases) {
        auto refused = undecodable_argument(c.text);
        EXPECT_EQ(refused ? std::optional<std::string>(refused->sentence) : std::nullopt, c.sentence) << c.text;
    }
    auto refused = undecodable_argument(R"({"args":{"n":"\ud800"},"cmd":"greet","id":4})");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->call["id"], 4);
}

}  // namespace
}  // namespace kb::framework
