// install-history.json and install executions.
#include <gtest/gtest.h>

#include "model/install_records_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// Exercises the text form of installation records, kept as a list, and of single executions. Most
// history tests start from this record, wrap it in brackets and edit the string before parsing, so
// its exact spelling matters to the searches and offsets further down. It leaves out plugin_id and
// plugin_name, which a record may lack. Results are then checked as values, as exact serialised
// text or as failure messages.
const std::string record_without_plugin =
    R"({"transaction_id":"t","created_at":1,"destination_root":"D:\\P","copied":["a"],"skipped":[],)"
    R"("backed_up":[],"conflict_policy":"skip","status":"completed"})";

TEST(InstallHistory, AbsentPluginIdAndNameReadAsNullAndAreWrittenInPlace) {
    auto history = parse_install_history("[" + record_without_plugin + "]");
    ASSERT_TRUE(history) << error_text(history);
    EXPECT_FALSE(history->at(0).plugin_id);
    EXPECT_FALSE(history->at(0).plugin_name);
    // The two absent members are written as null right after transaction_id and not at the end, so
    // the output is the same whichever way the record was read.
    EXPECT_EQ(serialize_installation_record(history->at(0)),
              R"({"transaction_id":"t","plugin_id":null,"plugin_name":null,"created_at":1,"destination_root":"D:\\P",)"
              R"("copied":["a"],"skipped":[],"backed_up":[],"conflict_policy":"skip","status":"completed"})");
}

TEST(InstallHistory, ArrayFormNeedsExactlyTenValues) {
    // Optional members must still hold their place in an array, here as null in the second and
    // third position.
    const std::string ten = R"(["t",null,null,5,"D:\\P",[],[],[],"skip","completed"])";
    auto history = parse_install_history("[" + ten + "]");
    ASSERT_TRUE(history) << error_text(history);
    EXPECT_EQ(history->at(0).created_at, 5u);
    EXPECT_EQ(message_of(parse_install_history(R"([["t",null,null,5,"D:\\P",[],[],[],"skip"]])")),
              "invalid length 9, expected struct InstallationRecord with 10 elements");
    // An eleventh value is reported as trailing characters. The parsed-value decoders word a
    // surplus differently, so the two messages are not interchangeable.
    EXPECT_EQ(message_of(parse_install_history(R"([["t",null,null,5,"D:\\P",[],[],[],"skip","completed",1]])")),
              "trailing characters");
    EXPECT_EQ(message_of(parse_install_history(R"([true])")),
              "invalid type: boolean `true`, expected struct InstallationRecord");
}

TEST(InstallHistory, CreatedAtTakesTheFullUnsignedRangeOnly) {
    // Inserts its argument as a raw JSON token, so a caller can supply a number, null or a quoted
    // string.
    auto text = [](const std::string& created) {
        return "[" + std::string(R"({"transaction_id":"t","created_at":)") + created +
               R"(,"destination_root":"d","copied":[],"skipped":[],"backed_up":[],"conflict_policy":"skip","status":"s"}])";
    };
    // The largest unsigned 64-bit value, 2^64 - 1, must survive reading and writing digit for
    // digit; passing through a double would round it.
    auto largest = parse_install_history(text("18446744073709551615"));
    ASSERT_TRUE(largest) << error_text(largest);
    EXPECT_NE(serialize_install_history(*largest).find(R"("created_at":18446744073709551615)"), std::string::npos);
    // One more no longer fits in 64 bits and is treated as floating point, which is why the
    // message shows the rounded 18446744073709552000.0.
    EXPECT_EQ(message_of(parse_install_history(text("18446744073709551616"))),
              "invalid type: floating point `18446744073709552000.0`, expected u64");
    EXPECT_EQ(message_of(parse_install_history(text("-1"))), "invalid value: integer `-1`, expected u64");
    // The timestamp is required, and null does not count as leaving it out.
    EXPECT_EQ(message_of(parse_install_history(text("null"))), "invalid type: null, expected u64");
    EXPECT_EQ(message_of(parse_install_history(text(R"("1")"))), "invalid type: string \"1\", expected u64");
}

TEST(InstallHistory, MissingRequiredKeysAndExtraKeys) {
    std::string without_created = record_without_plugin;
    // Fifteen is the length of "created_at":1, with its quotes and comma; a different number in
    // the record needs a different count.
    without_created.erase(without_created.find(R"("created_at":1,)"), 15);
    auto missing = parse_install_history("[\n  " + without_created + "\n]");
    // That a key is missing is known only at the closing brace, so the column is that of the
    // brace: two spaces of indent plus the length of the object.
    EXPECT_EQ(error_text(missing), "missing field `created_at` at line 2 column " +
                                       std::to_string(2 + without_created.size()));
    std::string extra = record_without_plugin;
    // Position 1 is just after the opening brace, so the unknown key comes before the known ones.
    extra.insert(1, R"("added_by_a_later_version":[{"x":1}],)");
    auto history = parse_install_history("[" + extra + "]");
    ASSERT_TRUE(history) << error_text(history);
    // Unknown keys are tolerated but not kept: rewriting a history loses them.
    EXPECT_EQ(serialize_installation_record(history->at(0)).find("added_by"), std::string::npos);
    std::string undone_other_case = record_without_plugin;
    // Parsing does not check the status against known words, so a different capital still gives a
    // readable record.
    undone_other_case.replace(undone_other_case.find("completed"), 9, "Completed");
    EXPECT_TRUE(parse_install_history("[" + undone_other_case + "]"));
}

TEST(InstallHistory, EmptyHistoryAndTrailingText) {
    auto empty = parse_install_history("[]\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The line feed after the list is accepted, and the comma on the next line is the first
    // character refused.
    EXPECT_EQ(error_text(parse_install_history("[]\n,")), "trailing characters at line 2 column 1");
    // Even the indented form writes an empty list as two brackets, with no line break.
    EXPECT_EQ(serialize_install_history_pretty({}), "[]");
}

TEST(InstallExecution, ReadsAllFiveKeysAndWritesCompact) {
    // The values follow the member order: transaction id, copied, skipped, backed up, status. The
    // empty backed_up list must still appear in the output.
    InstallExecution execution{"t", {"a/b.dll"}, {"c.dll"}, {}, "completed"};
    const std::string text = serialize_install_execution(execution);
    EXPECT_EQ(text, R"({"transaction_id":"t","copied":["a/b.dll"],"skipped":["c.dll"],"backed_up":[],"status":"completed"})");
    auto back = deserialize_install_execution(text);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, execution);
    // An empty list has to be written out; leaving the key away is a failure and not a short form
    // for empty.
    EXPECT_EQ(message_of(deserialize_install_execution(R"({"transaction_id":"t","copied":[],"backed_up":[],"status":"s"})")),
              "missing field `skipped`");
    EXPECT_EQ(message_of(deserialize_install_execution(R"(["t",[],[],[]])")),
              "invalid length 4, expected struct InstallExecution with 5 elements");
    EXPECT_EQ(message_of(deserialize_install_execution(R"("t")")),
              "invalid type: string \"t\", expected struct InstallExecution");
    EXPECT_TRUE(deserialize_install_execution(R"(["t",[],[],[],"completed"])"));
}

}  // namespace
}  // namespace kb
