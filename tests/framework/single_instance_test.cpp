#include <gtest/gtest.h>

#include "framework/single_instance.hpp"

namespace kb::framework {
namespace {

TEST(SingleInstance, MessagesRoundTripAndReplaceBrokenText) {
    SecondStart start{{"/opt/kb", "caf\xc3\xa9", "bad\xff"}, "/w"};
    auto decoded = decode_second_start(encode_second_start(start));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->arguments[1], "caf\xc3\xa9");
    EXPECT_EQ(decoded->arguments[2], "bad\xef\xbf\xbd");
    EXPECT_EQ(decoded->working_directory, "/w");
    for (const char* broken : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"})
        EXPECT_FALSE(decode_second_start(broken)) << broken;
}

}  // namespace
}  // namespace kb::framework
