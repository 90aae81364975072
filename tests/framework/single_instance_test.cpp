/*
 * Covers the parts of the single instance code that need no second process. A start is encoded to
 * a JSON message and decoded again, malformed messages and texts with a NUL are refused, and
 * hand_over_refusal compares the identity of a pipe's maker with this start's own. These are plain
 * calls on values, so no socket or pipe is opened.
 */
#include <gtest/gtest.h>

#include "framework/single_instance.hpp"

namespace kb::framework {
namespace {

TEST(SingleInstance, MessagesRoundTripAndReplaceBrokenText) {
    SecondStart start{{"/opt/kb", "caf\xc3\xa9", "bad\xff"}, "/w"};
    auto decoded = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments[1], "caf\xc3\xa9");
    // The byte 0xFF cannot occur in UTF-8; it comes back as EF BF BD, the encoding of the
    // replacement character U+FFFD.
    EXPECT_EQ(decoded->arguments[2], "bad\xef\xbf\xbd");
    EXPECT_EQ(decoded->working_directory, "/w");
    // Being valid JSON is not enough: args must hold texts, and both args and cwd must be present.
    for (const char* broken : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"})
        EXPECT_FALSE(decode_second_start(broken)) << broken;
}

TEST(SingleInstance, AMessageHoldingANulIsRefusedAsTheDispatcherRefusesOne) {
    const std::string nul = "invalid value: a text holding a NUL character, expected a text without NUL characters";
    struct Case {
        const char* message;
        std::string error;
    } cases[] = {
        {R"({"args":["/opt/kb","kestrelbloom://plugin/x\u0000/../../y"],"cwd":"/"})",
         "invalid args `args` for command `single-instance`: " + nul},
        {R"({"args":["/opt/kb"],"cwd":"/home\u0000/x"})", "invalid args `cwd` for command `single-instance`: " + nul},
    };
    for (const Case& c : cases) {
        auto decoded = decode_second_start(c.message);
        ASSERT_FALSE(decoded) << c.message;
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// The check a later start makes on Windows of the process that made the instance pipe, before
// it sends anything: that process must be this user's, in this session.
TEST(SingleInstance, OnlyAPipeMadeByThisUserInThisSessionGetsTheCommandLine) {
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    const std::string other = "S-1-5-21-1004336348-1177238915-682003330-1002";
    const std::string not_user = "The instance pipe was not made by a process of this user.";
    const std::string not_session = "The instance pipe was made by a process of this user in another session.";
    const ProcessIdentity self{user, 1};
    struct Case {
        const char* what;
        ProcessIdentity server;
        ProcessIdentity self;
        // The user is judged before the session: the local system differs in both and gets the
        // user sentence. An unknown value never counts as equal, not even to another unknown one,
        // as the last row shows.
        std::optional<std::string> refusal;
    } cases[] = {
        {"this user, this session", {user, 1}, self, std::nullopt},
        {"another user", {other, 1}, self, not_user},
        {"the local system", {"S-1-5-18", 0}, self, not_user},
        {"a user that could not be read (the maker has ended)", {std::nullopt, 1}, self, not_user},
        {"this start's own user unknown", {user, 1}, {std::nullopt, 1}, not_user},
        {"this user in another session", {user, 2}, self, not_session},
        {"a session that could not be read", {user, std::nullopt}, self, not_session},
        {"nothing known of either", {}, {}, not_user},
    };
    for (const Case& c : cases) EXPECT_EQ(hand_over_refusal(c.server, c.self), c.refusal) << c.what;
}

}  // namespace
}  // namespace kb::framework
