// The general record rules, exercised through PluginEntry, in JSON text and in parsed values.
#include <gtest/gtest.h>

#include <string>

#include "model/json_test_support.hpp"
#include "model/plugin_entry_json.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// The values are JSON source text, so strings carry their own quotes. The order is the one in
// which missing fields are looked for.
const std::pair<const char*, const char*> base_members[] = {
    {"path", R"("C:\\VST\\A.dll")"}, {"format", R"("Vst2")"},          {"architecture", R"("X64")"},
    {"file_size", "10"},             {"sha256", R"("ab")"},            {"display_name", R"("A")"},
    {"status", R"("recognized")"},
};

// A PluginEntry object with one member's value replaced (or, with an empty value, left out),
// and any extra members appended.
std::string entry_with(const std::string& key, const std::string& value, const std::string& extra = "") {
    std::string text = "{";
    bool first = true;
    for (const auto& [k, v] : base_members) {
        // The skip comes before the comma, and first changes only once a member is written, so
        // leaving out path does not produce a leading comma.
        if (k == key && value.empty()) continue;
        if (!first) text += ",";
        first = false;
        text += "\"" + std::string(k) + "\":" + (k == key ? value : std::string(v));
    }
    // extra is appended as it stands and has to bring its own comma, as in ,"catalog_id":5.
    return text + extra + "}";
}

// One document and the messages it must cause. json is also given to nlohmann::json::parse, which
// throws on malformed text, so it has to be well-formed.
struct RuleCase {
    const char* name;
    std::string json;
    std::string text_message;   // from JSON text, without the position
    std::string value_message{};  // from a parsed value; empty: the same as text_message
};

class RecordRules : public ::testing::TestWithParam<RuleCase> {};

// The same document goes through the text reader and, once parsed, through the value decoder. Both
// must name the same problem, save where value_message says otherwise.
TEST_P(RecordRules, BothInputsFailWithTheirMessage) {
    const RuleCase& c = GetParam();
    auto from_text = codec::read_document<PluginEntry>(c.json);
    EXPECT_EQ(message_of(from_text), c.text_message) << c.name;
    // error() may be read only on a failure; an unexpected success has already been reported by
    // the comparison above.
    if (!from_text) {
        EXPECT_TRUE(from_text.error().has_position) << c.name;
    }
    auto from_value = codec::decode_value<PluginEntry>(nlohmann::json::parse(c.json));
    // Compared in full, because errors from a parsed value have no position to leave out.
    EXPECT_EQ(error_text(from_value), c.value_message.empty() ? c.text_message : c.value_message) << c.name;
}

const std::string architectures = "one of `X86`, `X64`, `Arm64`, `Unknown`";
const std::string formats = "one of `Vst2`, `Vst3`, `Clap`, `Unknown`";

// A number of the wrong kind is an invalid type, one of the right kind but out of range an invalid
// value: -1 is a bad integer, while 1e5 and 2.0 are floating point although whole. 2^64 no longer
// fits an unsigned integer, becomes a double and is shown with its shortest digits. Where a
// variant has the wrong shape or an array is too long, the text reader stops at the first thing
// that does not fit, so it says less than the decoder, which sees the whole value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRules,
    ::testing::Values(
        RuleCase{"required text null", entry_with("display_name", "null"), "invalid type: null, expected a string"},
        RuleCase{"path null", entry_with("path", "null"), "invalid type: null, expected path string"},
        RuleCase{"path number", entry_with("path", "5"), "invalid type: integer `5`, expected path string"},
        RuleCase{"text as boolean", entry_with("status", "false"), "invalid type: boolean `false`, expected a string"},
        RuleCase{"text as list", entry_with("sha256", "[]"), "invalid type: sequence, expected a string"},
        RuleCase{"text as object", entry_with("sha256", "{}"), "invalid type: map, expected a string"},
        RuleCase{"negative size", entry_with("file_size", "-1"), "invalid value: integer `-1`, expected u64"},
        RuleCase{"fraction", entry_with("file_size", "1.5"), "invalid type: floating point `1.5`, expected u64"},
        RuleCase{"exponent", entry_with("file_size", "1e5"), "invalid type: floating point `100000.0`, expected u64"},
        RuleCase{"whole fraction", entry_with("file_size", "2.0"), "invalid type: floating point `2.0`, expected u64"},
        RuleCase{"above 64 bits", entry_with("file_size", "18446744073709551616"),
                 "invalid type: floating point `18446744073709552000.0`, expected u64"},
        RuleCase{"digits as text", entry_with("file_size", R"("10")"), "invalid type: string \"10\", expected u64"},
        RuleCase{"escaped text shown", entry_with("file_size", R"("a\nb\"c")"),
                 "invalid type: string \"a\\nb\\\"c\", expected u64"},
        RuleCase{"size as boolean", entry_with("file_size", "true"), "invalid type: boolean `true`, expected u64"},
        RuleCase{"size null", entry_with("file_size", "null"), "invalid type: null, expected u64"},
        RuleCase{"lower-case variant", entry_with("architecture", R"("x64")"),
                 "unknown variant `x64`, expected " + architectures},
        RuleCase{"variant with blank", entry_with("architecture", R"(" X64")"),
                 "unknown variant ` X64`, expected " + architectures},
        RuleCase{"upper-case format", entry_with("format", R"("VST3")"),
                 "unknown variant `VST3`, expected " + formats},
        RuleCase{"unknown variant key", entry_with("architecture", R"({"Arm32":null})"),
                 "unknown variant `Arm32`, expected " + architectures},
        RuleCase{"variant object with a value", entry_with("architecture", R"({"Arm64":1})"),
                 "invalid type: integer `1`, expected unit"},
        RuleCase{"variant object with two keys", entry_with("architecture", R"({"X86":null,"X64":null})"),
                 "expected value", "invalid value: map, expected map with a single key"},
        RuleCase{"empty variant object", entry_with("architecture", "{}"), "expected value",
                 "invalid value: map, expected map with a single key"},
        RuleCase{"variant as number", entry_with("architecture", "5"), "expected value",
                 "invalid type: integer `5`, expected string or map"},
        RuleCase{"variant null", entry_with("architecture", "null"), "expected value",
                 "invalid type: null, expected string or map"},
        RuleCase{"optional text as number", entry_with("status", R"("s")", R"(,"catalog_id":5)"),
                 "invalid type: integer `5`, expected a string"},
        RuleCase{"missing status", entry_with("status", ""), "missing field `status`"},
        RuleCase{"first missing in declaration order", R"({"format":"Vst2","architecture":"X64","file_size":1,"sha256":"s","display_name":"d"})",
                 "missing field `path`"},
        RuleCase{"record as text", R"("x")", "invalid type: string \"x\", expected struct PluginEntry"},
        RuleCase{"record as null", "null", "invalid type: null, expected struct PluginEntry"},
        RuleCase{"record as number", "-3", "invalid type: integer `-3`, expected struct PluginEntry"},
        RuleCase{"array form of six", R"(["p","Vst2","X64",1,"s","d"])",
                 "invalid length 6, expected struct PluginEntry with 13 elements"},
        RuleCase{"empty array form", "[]", "invalid length 0, expected struct PluginEntry with 13 elements"},
        RuleCase{"array form of fourteen",
                 R"(["p","Vst2","X64",1,"s","d","st",null,null,null,null,null,null,null])",
                 "trailing characters", "invalid length 14, expected fewer elements in array"},
        RuleCase{"wrong type inside the array form", R"(["p","Vst2","X64",-5,"s","d","st"])",
                 "invalid value: integer `-5`, expected u64"}),
    [](const auto& info) {
        // GoogleTest takes letters, digits and underscores in a parameter name, so "lower-case
        // variant" becomes lower_case_variant. The names must still differ from one another after
        // this change.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which is
            // undefined behaviour.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(RecordRules, RequiredFieldsAreCheckedInDeclarationOrder) {
    // path, format, architecture and file_size are absent; the one declared first is reported,
    // whatever order the document uses.
    std::string only_tail = R"({"display_name":"A","status":"s","sha256":"x"})";
    EXPECT_EQ(message_of(codec::read_document<PluginEntry>(only_tail)), "missing field `path`");
    EXPECT_EQ(error_text(codec::decode_value<PluginEntry>(nlohmann::json::parse(only_tail))), "missing field `path`");
}

TEST(RecordRules, DuplicateKeysFailInTextAndKeepTheLastValueInAParsedValue) {
    const std::string text = entry_with("sha256", R"("first")", R"(,"sha256":"second")");
    auto from_text = codec::read_document<PluginEntry>(text);
    EXPECT_EQ(message_of(from_text), "duplicate field `sha256`");
    // The parser has already merged the repeated key before the decoder runs, so the last value is
    // what is left and no duplicate can be noticed.
    auto from_value = codec::decode_value<PluginEntry>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(from_value->sha256, "second");
}

// Repetition matters for the record's own fields; a skipped key may come twice.
TEST(RecordRules, ADuplicateUnknownKeyIsNoError) {
    auto read = codec::read_document<PluginEntry>(entry_with("status", R"("s")", R"(,"x":1,"x":2)"));
    EXPECT_TRUE(read) << error_text(read);
}

TEST(RecordRules, OptionalFieldsMayBeAbsentOrNull) {
    auto absent = codec::read_document<PluginEntry>(entry_with("status", R"("s")"));
    ASSERT_TRUE(absent) << error_text(absent);
    EXPECT_FALSE(absent->catalog_id);
    EXPECT_FALSE(absent->module_sha256);
    auto null = codec::read_document<PluginEntry>(entry_with("status", R"("s")", R"(,"catalog_id":null)"));
    ASSERT_TRUE(null) << error_text(null);
    EXPECT_FALSE(null->catalog_id);
}

TEST(RecordRules, EnumerationsReadFromNamesAndSingleKeyObjects) {
    // An object whose single key is the variant and whose value is null stands for the plain name,
    // and blanks inside it are allowed.
    auto read = codec::read_document<PluginEntry>(
        entry_with("architecture", R"({ "Arm64" : null })"));
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_EQ(read->architecture, Architecture::Arm64);
    auto value = codec::decode_value<PluginEntry>(nlohmann::json::parse(entry_with("format", R"({"Clap":null})")));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->format, PluginFormat::Clap);
    EXPECT_EQ(value->architecture, Architecture::X64);
}

TEST(RecordRules, AnythingAfterTheVariantObjectsSingleKeyFails) {
    // This is not valid JSON, so just the text reader can be tried: after null it wants the
    // closing brace.
    auto read = codec::read_document<PluginEntry>(entry_with("architecture", R"({"Arm64":null "x"})"));
    EXPECT_EQ(message_of(read), "expected value");
}

TEST(RecordRules, ArrayFormsReadByPosition) {
    auto seven = codec::read_document<PluginEntry>(R"(["p","Clap","Unknown",0,"s","d","st"])");
    ASSERT_TRUE(seven) << error_text(seven);
    EXPECT_EQ(seven->format, PluginFormat::Clap);
    EXPECT_EQ(seven->status, "st");
    EXPECT_FALSE(seven->catalog_id);
    // Nine values reach as far as catalog_name. The null in eighth place holds the position of
    // catalog_id, and the four fields after the ninth stay empty.
    auto nine = codec::decode_value<PluginEntry>(
        nlohmann::json::parse(R"(["p","Clap","Unknown",0,"s","d","st",null,"name"])"));
    ASSERT_TRUE(nine) << nine.error();
    EXPECT_FALSE(nine->catalog_id);
    EXPECT_EQ(nine->catalog_name, "name");
    EXPECT_FALSE(nine->match_method);
}

TEST(RecordRules, AnUnknownKeyWithANestedObjectHoldingAnArrayIsIgnored) {
    // The unknown value has to be skipped at full depth; stopping at the first closing bracket
    // would leave text behind and break the read. Equality with the plain entry shows that nothing
    // of it is kept.
    const std::string text = entry_with("status", R"("s")", R"(,"later":{"list":[1,{"a":[]}],"x":null})");
    auto from_text = codec::read_document<PluginEntry>(text);
    auto plain = codec::read_document<PluginEntry>(entry_with("status", R"("s")"));
    ASSERT_TRUE(from_text) << error_text(from_text);
    EXPECT_EQ(*from_text, *plain);
    auto from_value = codec::decode_value<PluginEntry>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *plain);
}

TEST(RecordRules, NegativeBeyondSixtyFourBitsAndMinusZeroAreFloatingPoint) {
    // An integer has no negative zero, so -0 is read as a double, which keeps the sign.
    EXPECT_EQ(message_of(codec::read_document<PluginEntry>(entry_with("file_size", "-0"))),
              "invalid type: floating point `-0.0`, expected u64");
    // -2^63 is the lowest signed 64-bit integer and is still reported as an integer. One less
    // becomes a double, and the message changes from invalid value to invalid type.
    EXPECT_EQ(message_of(codec::read_document<PluginEntry>(entry_with("file_size", "-9223372036854775808"))),
              "invalid value: integer `-9223372036854775808`, expected u64");
    EXPECT_EQ(message_of(codec::read_document<PluginEntry>(entry_with("file_size", "-9223372036854775809"))),
              "invalid type: floating point `-9223372036854776000.0`, expected u64");
    // Too small for a double, so it underflows to 0.0 without an error of its own, and is still no
    // integer.
    EXPECT_EQ(message_of(codec::read_document<PluginEntry>(entry_with("file_size", "1e-400"))),
              "invalid type: floating point `0.0`, expected u64");
}

TEST(RecordRules, ErrorPositionsPointAtWhereReadingStopped) {
    EXPECT_EQ(error_text(codec::read_document<PluginEntry>("{\n\"path\": 5}")),
              "invalid type: integer `5`, expected path string at line 2 column 9");
    // A missing field is noticed when the object ends, so the position is that of the closing
    // brace.
    EXPECT_EQ(error_text(codec::read_document<PluginEntry>("{\"path\": \"p\"\n}")),
              "missing field `format` at line 2 column 1");
}

// No exponent is printed, and the digits are the fewest that read back as the same double. A whole
// number gets .0, so the text cannot be mistaken for an integer.
TEST(DescribeFloat, WritesShortestDigitsInFullWithAPoint) {
    EXPECT_EQ(codec::describe_float(1.7), "floating point `1.7`");
    EXPECT_EQ(codec::describe_float(1e5), "floating point `100000.0`");
    EXPECT_EQ(codec::describe_float(0.1), "floating point `0.1`");
    EXPECT_EQ(codec::describe_float(1e-7), "floating point `0.0000001`");
    EXPECT_EQ(codec::describe_float(-2.5), "floating point `-2.5`");
    EXPECT_EQ(codec::describe_float(123.456), "floating point `123.456`");
    // 1.5e300 is 15 times 10^299, hence 299 zeros.
    EXPECT_EQ(codec::describe_float(1.5e300), "floating point `15" + std::string(299, '0') + ".0`");
    // The smallest positive double; its one digit stands at the 324th decimal place, behind 323
    // zeros.
    EXPECT_EQ(codec::describe_float(5e-324), "floating point `0." + std::string(323, '0') + "5`");
}

TEST(DescribeString, ShowsTextAsADebugQuote) {
    EXPECT_EQ(codec::describe_string("plain é"), "string \"plain é\"");
    // Quote, backslash, tab and line breaks have short escapes, while the é above is shown as it
    // is.
    EXPECT_EQ(codec::describe_string("a\"b\\c\td\r\n"), R"(string "a\"b\\c\td\r\n")");
    // Control characters without a short escape are shown in hex without leading zeros, and the
    // zero byte has its own form \0. Unlike the JSON writer, this form also escapes 0x7f.
    EXPECT_EQ(codec::describe_string(std::string("\x01\x7f", 2) + std::string(1, '\0')),
              R"(string "\u{1}\u{7f}\0")");
}

}  // namespace
}  // namespace kb
