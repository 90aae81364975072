// The `plan` argument, the plan result and verifications.
#include <gtest/gtest.h>

#include "model/install_plan_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// Pins down how an installation plan is decoded from a parsed value, and how verifications are
// read from text and written back. Both accept objects or positional arrays, and the tests mark
// where the two differ: an object may leave out members that have a default, while an array may do
// so only at its end. Serialised results are compared as exact text, so key order and spacing are
// part of what is checked. The helper here expects well-formed JSON, since parsing throws before
// the decoder runs.
Result<InstallationPlan> plan(const std::string& text) {
    return decode_installation_plan_argument(nlohmann::json::parse(text));
}

// Written exactly as the serializer writes it, without spaces and in member order, because it
// serves as both input and expected output. The doubled backslashes are JSON escapes and stand for
// one backslash in the path.
const std::string plan_object =
    R"({"source_root":"S","destination_root":"D","files":[{"relative_path":"a.dll","source_path":"S\\a.dll",)"
    R"("destination_path":"D\\a.dll","conflict":false}],"conflict_count":0,"status":"ready-for-confirmation"})";

TEST(PlanArgument, ArrayAndObjectFormsDecodeAlike) {
    auto object = plan(plan_object);
    ASSERT_TRUE(object) << object.error();
    // Positions follow the key order of plan_object, in the plan as well as in its file entry.
    auto array = plan(R"(["S","D",[["a.dll","S\\a.dll","D\\a.dll",false]],0,"ready-for-confirmation"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *object);
    EXPECT_EQ(serialize_installation_plan(*object), plan_object);
}

TEST(PlanArgument, RefusesWhatBreaksItsShape) {
    EXPECT_EQ(error_text(plan(R"(["S","D",[],0])")), "invalid length 4, expected struct InstallationPlan with 5 elements");
    EXPECT_EQ(error_text(plan(R"(["S","D",[],0,"s","extra"])")), "invalid length 6, expected fewer elements in array");
    // A whole number written with a fraction is still floating point, so 2.0 is refused where 2
    // would pass.
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":[],"conflict_count":2.0,"status":"s"})")),
              "invalid type: floating point `2.0`, expected u64");
    // A negative integer has the right type but lies outside u64, hence "invalid value" where the
    // case above says "invalid type".
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":[],"conflict_count":-1,"status":"s"})")),
              "invalid value: integer `-1`, expected u64");
    // Both source_root and files are absent; the report names the one that comes first in the
    // plan's member order.
    EXPECT_EQ(error_text(plan(R"({"destination_root":"D","conflict_count":0,"status":"s"})")), "missing field `source_root`");
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","conflict_count":0,"status":"s"})")),
              "missing field `files`");
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":[1],"conflict_count":0,"status":"s"})")),
              "invalid type: integer `1`, expected struct CopyPlanItem");
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":[["a","b","c"]],"conflict_count":0,"status":"s"})")),
              "invalid length 3, expected struct CopyPlanItem with 4 elements");
    // Strings are not converted to booleans, whatever they say.
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":[["a","b","c","yes"]],"conflict_count":0,"status":"s"})")),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(error_text(plan(R"({"source_root":"S","destination_root":"D","files":{},"conflict_count":0,"status":"s"})")),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(error_text(plan("null")), "invalid type: null, expected struct InstallationPlan");
}

// The status is free text to the decoder and comes back unchanged, while the unknown key x is
// dropped on writing. Code that acts on a status must therefore cope with unfamiliar ones.
TEST(PlanArgument, UnknownStatusAndExtraKeysAreAccepted) {
    auto accepted = plan(R"({"source_root":"S","destination_root":"D","files":[],"conflict_count":0,"status":"odd","x":[1]})");
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(serialize_installation_plan(*accepted),
              R"({"source_root":"S","destination_root":"D","files":[],"conflict_count":0,"status":"odd"})");
}

TEST(Verification, AbsentOptionalKeysTakeTheirDefaultsAndAreWrittenAgain) {
    // Left out here are mismatched_count in the verification and sha256 and matches_source in its
    // item.
    auto read = deserialize_installation_verification(
        R"({"items":[{"relative_path":"a","exists":false,"size":0}],"missing_count":1,"status":"missing-files"})");
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->mismatched_count, 0u);
    EXPECT_FALSE(read->items[0].sha256);
    EXPECT_FALSE(read->items[0].matches_source);
    // Writing spells the defaults out: the missing hash becomes null, and the other two become
    // false and 0. The output is thus longer than the text that was read.
    EXPECT_EQ(serialize_installation_verification(*read),
              R"({"items":[{"relative_path":"a","exists":false,"size":0,"sha256":null,"matches_source":false}],)"
              R"("missing_count":1,"mismatched_count":0,"status":"missing-files"})");
}

TEST(Verification, ArrayFormsNeedTheirValues) {
    // The first item stops after four values, which is enough because matches_source comes last
    // and defaults to false. The second shows that the hash may be null as long as its place is
    // filled.
    auto item = deserialize_verification_items(R"([["a",true,3,"h"],["b",true,3,null,true]])");
    ASSERT_TRUE(item) << error_text(item);
    EXPECT_FALSE(item->at(0).matches_source);
    EXPECT_TRUE(item->at(1).matches_source);
    // The hash may be absent from an object but not from an array: three values are too few,
    // although the message speaks of 5 elements.
    EXPECT_EQ(message_of(deserialize_verification_items(R"([["a",true,3]])")),
              "invalid length 3, expected struct VerificationItem with 5 elements");
    // mismatched_count sits in the middle, so leaving it out shifts the status into its place,
    // where a number is expected.
    EXPECT_EQ(message_of(deserialize_installation_verification(R"([[],0,"verified"])")),
              "invalid type: string \"verified\", expected u64");
    // The default of 0 that objects enjoy does not apply here: the array ends where
    // mismatched_count should stand and is refused.
    EXPECT_EQ(message_of(deserialize_installation_verification(R"([[],0])")),
              "invalid length 2, expected struct InstallationVerification with 4 elements");
    EXPECT_TRUE(deserialize_installation_verification(R"([[],0,0,"verified"])"));
    EXPECT_EQ(message_of(deserialize_verification_items(R"({"items":[]})")), "invalid type: map, expected a sequence");
    EXPECT_EQ(message_of(deserialize_verification_items(R"([5])")), "invalid type: integer `5`, expected struct VerificationItem");
    EXPECT_EQ(message_of(deserialize_installation_verification("null")),
              "invalid type: null, expected struct InstallationVerification");
}

}  // namespace
}  // namespace kb
