// Elevated install operations and the tagged removal, as arguments and as JSON text.
#include <gtest/gtest.h>

#include "model/helper_documents_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// Checks that install operations and removals read the same whether they arrive as a parsed JSON
// value or as raw text. The argument decoders take an nlohmann value and fail with a plain
// message. The text readers fail with an error that also carries a position, which message_of
// leaves out and error_text appends. Fixtures near the top supply the object spelling, while the
// tests write the positional array spelling inline. Failure texts are compared word for word, so
// rewording a reader's message means changing the expectations here too.
Result<std::vector<HelperInstallOperation>> operations(const std::string& text) {
    return decode_helper_install_operations_argument(nlohmann::json::parse(text));
}

const std::string target_object = R"({"format":"VST3","sourceRoot":"S","destinationRoot":"D","relativeFiles":["a/b.vst3"]})";
// Built from target_object, so it has to stay below it: globals in one file are initialised from
// top to bottom, and the other order would append a string that is not constructed yet.
const std::string operation_object =
    R"({"operationId":"o","pluginId":"p","pluginName":"P","conflictPolicy":"skip","targets":[)" + target_object + "]}";

// The array form carries no keys, so position alone decides the member: operationId, pluginId,
// pluginName, conflictPolicy, targets, and within a target format, sourceRoot, destinationRoot,
// relativeFiles. Reordering those members would break callers that send arrays.
TEST(InstallOperationsArgument, ObjectAndArrayFormsDecodeAlike) {
    auto object = operations("[" + operation_object + "]");
    ASSERT_TRUE(object) << object.error();
    auto array = operations(R"([["o","p","P","skip",[["VST3","S","D",["a/b.vst3"]]]]])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *object);
    EXPECT_TRUE(operations("[]")->empty());
    // One list may mix both spellings: the first operation is an array, the second an object whose
    // unknown member x is ignored.
    auto lower = operations(R"([["o","p","P","skip",[["vst3","S","D",[]]]],{"x":1,"operationId":"o","pluginId":"p",
        "pluginName":"P","conflictPolicy":"backup","targets":[]}])");
    ASSERT_TRUE(lower) << lower.error();
    // The format is kept as written, so "vst3" does not become "VST3" while decoding.
    EXPECT_EQ(lower->at(0).targets[0].format, "vst3");
}

TEST(InstallOperationsArgument, FailuresNameTheirRule) {
    // A single operation is not taken as a list of one; the outer array is required.
    EXPECT_EQ(error_text(operations(operation_object)), "invalid type: map, expected a sequence");
    // Too few values are reported with the struct's name and its full member count, here 3 given
    // against 4 needed.
    EXPECT_EQ(error_text(operations(R"([["o","p","P","skip",[["VST3","S","D"]]]])")),
              "invalid length 3, expected struct HelperInstallTarget with 4 elements");
    EXPECT_EQ(error_text(operations(R"([["o","p","P","skip"]])")),
              "invalid length 4, expected struct HelperInstallOperation with 5 elements");
    // A surplus value gets a different wording from a shortage: the sixth value makes the length
    // 6, and the message names no struct.
    EXPECT_EQ(error_text(operations(R"([["o","p","P","skip",[],1]])")), "invalid length 6, expected fewer elements in array");
    EXPECT_EQ(error_text(operations(R"([{"operationId":"o","pluginId":"p","pluginName":"P","conflictPolicy":"skip",
        "targets":[{"format":"VST3","sourceRoot":"S","destinationRoot":"D"}]}])")),
              "missing field `relativeFiles`");
    EXPECT_EQ(error_text(operations(R"([["o","p","P","skip",[["VST3","S","D",[1]]]]])")),
              "invalid type: integer `1`, expected a string");
    // The string stands where a whole target is expected, so the message names the struct and not
    // one of its members.
    EXPECT_EQ(error_text(operations(R"([["o","p","P","skip",["VST3"]]])")),
              "invalid type: string \"VST3\", expected struct HelperInstallTarget");
    EXPECT_EQ(error_text(operations("[true]")), "invalid type: boolean `true`, expected struct HelperInstallOperation");
    EXPECT_EQ(error_text(operations(R"([["o",5,"P","skip",[]]])")), "invalid type: integer `5`, expected a string");
}

TEST(HelperTextReaders, ReadArraysOfOperationsTargetsAndResultItems) {
    auto ops = deserialize_helper_install_operations(" [" + operation_object + "]");
    ASSERT_TRUE(ops) << error_text(ops);
    EXPECT_EQ(ops->at(0).targets.at(0).relativeFiles, std::vector<std::string>{"a/b.vst3"});
    // message_of drops the position, which lets the text reader be held to the same wording as the
    // argument decoder above.
    EXPECT_EQ(message_of(deserialize_helper_install_operations(operation_object)), "invalid type: map, expected a sequence");
    // The same target given twice stays twice in the list; reading does not merge duplicates.
    auto targets = deserialize_helper_install_targets("[" + target_object + "," + target_object + "]");
    ASSERT_TRUE(targets) << error_text(targets);
    EXPECT_EQ(targets->size(), 2u);

    // The outer keys are camelCase while those inside execution and verification are snake_case.
    // mismatched_count is left out on purpose, so that the default of 0 can be checked below.
    const std::string item =
        R"({"operationId":"o","pluginId":"p","format":"VST3","execution":{"transaction_id":"t","copied":["a"],)"
        R"("skipped":[],"backed_up":[],"status":"completed"},"verification":{"items":[{"relative_path":"a",)"
        R"("exists":true,"size":1,"sha256":"h","matches_source":true}],"missing_count":0,"status":"verified"}})";
    auto items = deserialize_helper_result_items("[" + item + "]");
    ASSERT_TRUE(items) << error_text(items);
    EXPECT_EQ(items->at(0).execution.copied, std::vector<std::string>{"a"});
    EXPECT_EQ(items->at(0).verification.mismatched_count, 0u);
    // Writing and reading again must give equal items, which also covers the count that was filled
    // in by default.
    auto written = codec::write_compact(*items);
    ASSERT_TRUE(written);
    auto again = deserialize_helper_result_items(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *items);
    // Two things are wrong in this text: skipped is absent and verification is null. Execution
    // comes first, so its failure is the one reported.
    EXPECT_EQ(message_of(deserialize_helper_result_items(R"([{"operationId":"o","pluginId":"p","format":"VST3",
        "execution":{"transaction_id":"t","copied":[],"backed_up":[],"status":"s"},"verification":null}])")),
              "missing field `skipped`");
    EXPECT_EQ(message_of(deserialize_helper_result_items(R"([["o","p","VST3"]])")),
              "invalid length 3, expected struct HelperInstallResultItem with 5 elements");
    EXPECT_EQ(message_of(deserialize_helper_result_items(R"(["o"])")),
              "invalid type: string \"o\", expected struct HelperInstallResultItem");
    // Here execution is a complete array of five values and passes, so reading gets as far as the
    // null verification.
    EXPECT_EQ(message_of(deserialize_helper_result_items(R"([{"operationId":"o","pluginId":"p","format":"VST3",
        "execution":["t",[],[],[],"s"],"verification":null}])")),
              "invalid type: null, expected struct InstallationVerification");
}

// One malformed removal together with the failure that both readers must give for it.
struct RemovalCase {
    // Also becomes part of the test's name, so it must stay unique after other characters are
    // replaced by underscores.
    const char* name;
    // Must be well-formed JSON, because the same text goes through nlohmann's parser, which throws
    // on a syntax error before the decoder is reached.
    std::string json;
    std::string message;  // the same from text (without position) and from a parsed value
};

class RemovalFailures : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalFailures, BothReadersFailAlike) {
    const RemovalCase& c = GetParam();
    auto from_text = deserialize_helper_removal(c.json);
    EXPECT_EQ(message_of(from_text), c.message) << c.name;
    // The error may be looked at only after a failure; if the text was wrongly accepted, the
    // comparison above has already recorded it.
    if (!from_text) {
        EXPECT_TRUE(from_text.error().has_position) << c.name;
    }
    // error_text is used for the parsed value on purpose: a position added to this message would
    // make the comparison fail.
    EXPECT_EQ(error_text(decode_helper_removal_argument(nlohmann::json::parse(c.json))), c.message) << c.name;
}

// The tail of the unknown variant message; a new kind of removal has to be added here as well.
const std::string kinds = "one of `undo`, `uninstall`, `folderChange`";

// In the array form the length counts the values after the kind: ["undo","t"] is reported as
// length 1 and ["uninstall"] as length 0. folderChange needs one value and accepts two, hence
// "with 1 element" when short and "expected 2 elements" when long. Kinds are case-sensitive, and
// an empty array fails like an object without a kind. Strings quoted in a message have their
// backslashes escaped again.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalFailures,
    ::testing::Values(
        RemovalCase{"null", "null", "invalid type: null, expected internally tagged enum HelperRemoval"},
        RemovalCase{"text", R"("undo")", "invalid type: string \"undo\", expected internally tagged enum HelperRemoval"},
        RemovalCase{"number", "1", "invalid type: integer `1`, expected internally tagged enum HelperRemoval"},
        RemovalCase{"no kind", R"({"planId":"p"})", "missing field `kind`"},
        RemovalCase{"empty array", "[]", "missing field `kind`"},
        RemovalCase{"capital kind", R"({"kind":"Undo","transactionId":"t","restoreSha256":"r"})",
                    "unknown variant `Undo`, expected " + kinds},
        RemovalCase{"kind as number", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        RemovalCase{"undo without members", R"({"kind":"undo"})", "missing field `transactionId`"},
        RemovalCase{"undo without pin", R"({"kind":"undo","transactionId":"t"})", "missing field `restoreSha256`"},
        RemovalCase{"short undo array", R"(["undo","t"])",
                    "invalid length 1, expected struct variant HelperRemoval::Undo with 2 elements"},
        RemovalCase{"long undo array", R"(["undo","t","r","x"])", "invalid length 3, expected 2 elements in sequence"},
        RemovalCase{"long plan array", R"(["folderChange","p","d","x"])", "invalid length 3, expected 2 elements in sequence"},
        RemovalCase{"plan digest as number", R"({"kind":"folderChange","planId":"p","planSha256":1})",
                    "invalid type: integer `1`, expected a string"},
        RemovalCase{"short uninstall array", R"(["uninstall"])",
                    "invalid length 0, expected struct variant HelperRemoval::Uninstall with 1 element"},
        RemovalCase{"short plan array", R"(["folderChange"])",
                    "invalid length 0, expected struct variant HelperRemoval::FolderChange with 1 element"},
        RemovalCase{"paths as text", R"({"kind":"uninstall","paths":"C:\\a"})",
                    "invalid type: string \"C:\\\\a\", expected a sequence"},
        RemovalCase{"path as number", R"({"kind":"uninstall","paths":["a",2]})", "invalid type: integer `2`, expected a string"},
        RemovalCase{"plan id null", R"({"kind":"folderChange","planId":null})", "invalid type: null, expected a string"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "empty
        // array" becomes "empty_array".
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(HelperRemoval, ObjectsMayHoldKindAnywhereAndExtraMembers) {
    // planId comes before kind, so the reader has to hold on to members until it knows which
    // removal they belong to.
    auto folder = deserialize_helper_removal(R"({"planId":"p1","kind":"folderChange"})");
    ASSERT_TRUE(folder) << error_text(folder);
    EXPECT_EQ(std::get<FolderChangeRemoval>(*folder).planId, "p1");
    // The unknown note, nested several levels deep, is ignored, and the two required members may
    // come in either order.
    auto undo = decode_helper_removal_argument(
        nlohmann::json::parse(R"({"kind":"undo","note":{"deep":[1,2,{"x":null}]},"restoreSha256":"r","transactionId":"t"})"));
    ASSERT_TRUE(undo) << undo.error();
    EXPECT_EQ(std::get<UndoRemoval>(*undo), (UndoRemoval{"t", "r"}));
    auto array = deserialize_helper_removal(R"(["undo","t","r"])");
    ASSERT_TRUE(array) << error_text(array);
    EXPECT_EQ(*array, *undo);
    // An empty path list is a valid uninstall and not a missing member.
    auto uninstall = deserialize_helper_removal(R"({"kind":"uninstall","paths":[]})");
    ASSERT_TRUE(uninstall) << error_text(uninstall);
    EXPECT_TRUE(std::get<UninstallRemoval>(*uninstall).paths.empty());
}

// Repeats can be noticed only in text, since a parsed nlohmann object holds a key once.
TEST(HelperRemoval, RepeatedMembersFailInText) {
    // Column 21 is the closing quote of the second "kind", so the repeat is reported before its
    // value is read.
    EXPECT_EQ(error_text(deserialize_helper_removal(R"({"kind":"undo","kind":"undo"})")),
              "duplicate field `kind` at line 1 column 21");
    EXPECT_EQ(message_of(deserialize_helper_removal(R"({"kind":"folderChange","planId":"a","planId":"b"})")),
              "duplicate field `planId`");
    EXPECT_EQ(message_of(deserialize_helper_removal(R"({"kind":"folderChange","planId":"a","planSha256":"d","planSha256":"e"})")),
              "duplicate field `planSha256`");
    // An unknown member may repeat without failing; "<ok>" is what message_of gives for a success.
    EXPECT_EQ(message_of(deserialize_helper_removal(R"({"kind":"undo","note":1,"note":2,"transactionId":"t","restoreSha256":"r"})")),
              "<ok>");
}

TEST(HelperRemoval, WrittenWithKindFirstAndReadBack) {
    // The two folder changes differ in the optional digest, which covers both its absent and its
    // present form.
    const std::vector<HelperRemoval> removals{UndoRemoval{"t", "r"}, UninstallRemoval{{"C:\\a", "C:\\b"}},
                                              FolderChangeRemoval{"p"}, FolderChangeRemoval{"p", "d"}};
    EXPECT_EQ(serialize_helper_removal(removals[0]), R"({"kind":"undo","transactionId":"t","restoreSha256":"r"})");
    EXPECT_EQ(serialize_helper_removal(removals[1]), R"({"kind":"uninstall","paths":["C:\\a","C:\\b"]})");
    // An unset digest is left out entirely and not written as null.
    EXPECT_EQ(serialize_helper_removal(removals[2]), R"({"kind":"folderChange","planId":"p"})");
    EXPECT_EQ(serialize_helper_removal(removals[3]), R"({"kind":"folderChange","planId":"p","planSha256":"d"})");
    EXPECT_EQ(deserialize_helper_removal(R"(["folderChange","p","d"])").value(), removals[3]);
    // A null digest is read as absent, so it equals the removal that was built without one.
    EXPECT_EQ(deserialize_helper_removal(R"({"kind":"folderChange","planSha256":null,"planId":"p"})").value(), removals[2]);
    for (const auto& removal : removals) {
        const std::string text = serialize_helper_removal(removal);
        auto from_text = deserialize_helper_removal(text);
        ASSERT_TRUE(from_text) << error_text(from_text);
        EXPECT_EQ(*from_text, removal);
        auto from_value = decode_helper_removal_argument(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, removal);
    }
}

TEST(HelperRemoval, MembersKeptForLaterCountAgainstTheNestingLimit) {
    // One object and 130 lists make 131 open levels. Although note is unknown to undo, its value
    // is held to the nesting limit, unlike the skipped members of an inventory entry.
    const std::string deep = R"({"kind":"undo","note":)" + std::string(130, '[') + std::string(130, ']') + "}";
    EXPECT_EQ(message_of(deserialize_helper_removal(deep)), "recursion limit exceeded");
}

}  // namespace
}  // namespace kb
