// destinations.json, the `profiles` argument and State.
#include <gtest/gtest.h>

#include "model/destination_profile_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// A valid object without `preferred_install`. The tests splice extra members in by position, so it
// has to start with its opening brace and end with its closing one.
const std::string profile = R"({"id":"a","name":"VST3","format":"Vst3","path":"C:\\VST3","enabled":true})";

TEST(DestinationProfiles, EmptyListReadsAndIsWrittenBackAsTwoCharacters) {
    auto profiles = parse_destination_profiles("[]");
    ASSERT_TRUE(profiles);
    EXPECT_TRUE(profiles->empty());
    // An empty list has no line break even in the pretty form.
    EXPECT_EQ(serialize_destination_profiles_pretty(*profiles), "[]");
    EXPECT_EQ(serialize_destination_profiles_compact(*profiles), "[]");
}

TEST(DestinationProfiles, PreferredInstallDefaultsToFalseAndIsAlwaysWritten) {
    auto profiles = parse_destination_profiles_bytes("[" + profile + "]");
    ASSERT_TRUE(profiles) << error_text(profiles);
    EXPECT_FALSE(profiles->at(0).preferred_install);
    // The whole text is compared, which fixes the key order, the two-space indent, the doubled
    // backslashes and the missing final newline. The default false is written out although the
    // input had no such key.
    EXPECT_EQ(serialize_destination_profiles_pretty(*profiles),
              "[\n"
              "  {\n"
              "    \"id\": \"a\",\n"
              "    \"name\": \"VST3\",\n"
              "    \"format\": \"Vst3\",\n"
              "    \"path\": \"C:\\\\VST3\",\n"
              "    \"enabled\": true,\n"
              "    \"preferred_install\": false\n"
              "  }\n"
              "]");
    EXPECT_EQ(serialize_destination_profiles_compact(*profiles),
              R"([{"id":"a","name":"VST3","format":"Vst3","path":"C:\\VST3","enabled":true,"preferred_install":false}])");
}

TEST(DestinationProfiles, FailuresNameTheirRule) {
    std::string null_preferred = profile;
    // Inserting at `size() - 1` puts the new member just before the closing brace, so the result
    // is still one valid object.
    null_preferred.insert(null_preferred.size() - 1, R"(,"preferred_install":null)");
    // A missing `preferred_install` means false, but an explicit null is refused: the default
    // stands in for absence, not for null.
    EXPECT_EQ(message_of(parse_destination_profiles("[" + null_preferred + "]")), "invalid type: null, expected a boolean");
    EXPECT_EQ(message_of(parse_destination_profiles(R"([{"id":"a","name":"n","format":"f","path":"p","enabled":"yes"}])")),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(message_of(parse_destination_profiles(R"([{"id":"a","format":"f","path":"p"}])")), "missing field `name`");
    // Four values stop before `enabled`, which is required. A fifth makes the array valid, as the
    // next test shows.
    EXPECT_EQ(message_of(parse_destination_profiles(R"([["a","n","f","p"]])")),
              "invalid length 4, expected struct DestinationProfile with 6 elements");
    // With seven values the record is full after the sixth and the text reader meets something
    // other than the closing bracket. Hence the words differ from the length error an argument
    // gives for the same mistake.
    EXPECT_EQ(message_of(parse_destination_profiles(R"([["a","n","f","p",true,false,1]])")), "trailing characters");
    EXPECT_EQ(message_of(parse_destination_profiles(R"(["a"])")),
              "invalid type: string \"a\", expected struct DestinationProfile");
    EXPECT_EQ(message_of(parse_destination_profiles(profile)), "invalid type: map, expected a sequence");
}

TEST(DestinationProfiles, ArrayFormOfFiveAndExtraKeys) {
    // The array form may leave out only its last value, which then takes its default of false.
    auto five = parse_destination_profiles(R"([["a","n","Vst3","p",true]])");
    ASSERT_TRUE(five) << error_text(five);
    EXPECT_FALSE(five->at(0).preferred_install);
    std::string extra = profile;
    // Position 1 is just after the opening brace, so the unknown member comes first and its own
    // trailing comma joins it to `id`. Its nested value has to be skipped whole for the following
    // keys to be read.
    extra.insert(1, R"("ui":{"color":[1,2,{"x":[]}]},)");
    auto profiles = parse_destination_profiles("[" + extra + "]");
    ASSERT_TRUE(profiles) << error_text(profiles);
    // An unknown key is accepted but not kept, so reading and writing a list drops it.
    EXPECT_EQ(serialize_destination_profiles_compact(*profiles).find("ui"), std::string::npos);
    // Reading checks types, not meaning: empty texts and a format such as `AAX` are accepted, so
    // code that uses a profile cannot rely on the parser to have refused them.
    auto odd = parse_destination_profiles(R"([{"id":"","name":"","format":"AAX","path":"","enabled":false}])");
    EXPECT_TRUE(odd);
}

TEST(DestinationProfiles, RepeatedKeyFailsInTheFileAndKeepsTheLastInAnArgument) {
    const std::string repeated = R"([{"id":"a","id":"b","name":"n","format":"f","path":"p","enabled":true}])";
    // Column 15 is the closing quote of the second `id`: the bracket and brace take columns 1 and
    // 2, the first member 3 to 10, the comma 11, and the repeated key 12 to 15.
    EXPECT_EQ(error_text(parse_destination_profiles(repeated)), "duplicate field `id` at line 1 column 15");
    // For an argument, nlohmann has already merged the repeated keys and kept the last, so the
    // decoder sees one `id` and has nothing to refuse.
    auto argument = decode_destination_profiles_argument(nlohmann::json::parse(repeated));
    ASSERT_TRUE(argument) << argument.error();
    EXPECT_EQ(argument->at(0).id, "b");
    EXPECT_EQ(error_text(decode_destination_profiles_argument(nlohmann::json::parse("{}"))),
              "invalid type: map, expected a sequence");
}

TEST(StateRecord, WrittenPrettyAndRequiresBothLists) {
    State state;
    // Only `profiles` is filled, so the expected text also shows that an empty `history` is
    // written as a list and not left out. Reading needs that, since the key is required.
    state.profiles.push_back({"a", "n", "Vst3", "p", true, true});
    EXPECT_EQ(serialize_state_pretty(state),
              "{\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"id\": \"a\",\n"
              "      \"name\": \"n\",\n"
              "      \"format\": \"Vst3\",\n"
              "      \"path\": \"p\",\n"
              "      \"enabled\": true,\n"
              "      \"preferred_install\": true\n"
              "    }\n"
              "  ],\n"
              "  \"history\": []\n"
              "}");
    EXPECT_EQ(message_of(codec::read_document<State>(R"({"profiles":[]})")), "missing field `history`");
    EXPECT_EQ(message_of(codec::read_document<State>(R"([[]])")), "invalid length 1, expected struct State with 2 elements");
    // The text has two faults, too few values and a stray bracket. The length error must win,
    // because the record is finished before what follows it is looked at.
    EXPECT_EQ(message_of(codec::read_document<State>("[]]")), "invalid length 0, expected struct State with 2 elements");
    EXPECT_EQ(message_of(codec::read_document<State>("7")), "invalid type: integer `7`, expected struct State");
    // Reading back what was written must give an equal value, so no field may be lost on either
    // side.
    auto read = codec::read_document<State>(serialize_state_pretty(state));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, state);
}

}  // namespace
}  // namespace kb
