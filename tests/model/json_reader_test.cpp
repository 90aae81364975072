// The strict reader of JSON text: syntax, positions, strings, numbers, nesting and skipping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/install_records_json.hpp"
#include "model/json_codec.hpp"
#include "model/plugin_entry_json.hpp"
#include "model/json_test_support.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// Drives the text reader through documents that must fail at a known line and column, and through
// unusual ones that must be accepted. Most inputs are inventories, because their entries combine
// known members with unknown ones that the reader has to skip. This helper builds a valid entry
// and puts extra members before its closing brace, so extra must begin with a comma. Plain string
// lists, a recursive list type and formats go through the generic document reader to reach
// escapes, the nesting limit and enumerations.
std::string entry_object(const std::string& extra = "") {
    // The entry is 132 bytes long without extras, and several expected columns rest on that. In
    // "[" + entry + ",]" the closing bracket is byte 1 + 132 + 2 = 135. Changing a value here
    // moves those columns.
    return R"({"path":"C:\\VST\\A.dll","format":"Vst2","architecture":"X64","file_size":10,)"
           R"("sha256":"ab","display_name":"A","status":"recognized")" +
           extra + "}";
}

// A document that cannot be read, with the exact failure it must give.
struct TextCase {
    // Turned into the test's name further down, so two cases must not differ in punctuation alone.
    const char* name;
    std::string text;
    std::string expected;  // the full text of the failure
};

class InventorySyntax : public ::testing::TestWithParam<TextCase> {};

TEST_P(InventorySyntax, FailsWithTheReadersMessageAndPosition) {
    const TextCase& c = GetParam();
    // error_text includes the position, so a case fails when the reader stops one byte early or
    // late, even if the wording is right.
    EXPECT_EQ(error_text(parse_inventory(c.text)), c.expected) << c.name;
}

// Lines count from 1 and columns count the bytes read so far on the line, so column 0 means
// nothing was consumed yet. Only the line feed starts a new line. In [tru] the reader stops at the
// bracket in column 5, where the missing letter should be. Invalid UTF-8 is reported at the
// closing quote, because the string is judged once it is complete: for the bytes C3 28 that is
// column 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventorySyntax,
    ::testing::Values(
        TextCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        TextCase{"only white space", " \t\r\n  ", "EOF while parsing a value at line 2 column 2"},
        TextCase{"byte-order mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        TextCase{"letter after the array", "[]x", "trailing characters at line 1 column 3"},
        TextCase{"second value", "[] []", "trailing characters at line 1 column 4"},
        TextCase{"object for a list", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
        TextCase{"unclosed list", "[", "EOF while parsing a list at line 1 column 1"},
        TextCase{"comma after the last element", "[" + entry_object() + ",]",
                 "trailing comma at line 1 column 135"},
        TextCase{"missing comma", "[" + entry_object() + " {}]", "expected `,` or `]` at line 1 column 135"},
        TextCase{"comma after the last member", R"([{"path":"a",}])", "trailing comma at line 1 column 14"},
        TextCase{"member without colon", R"([{"path" "a"}])", "expected `:` at line 1 column 10"},
        TextCase{"number as key", R"([{1:2}])", "key must be a string at line 1 column 3"},
        TextCase{"two members without comma", R"([{"path":"a" "format":"Vst2"}])",
                 "expected `,` or `}` at line 1 column 14"},
        TextCase{"unclosed object", R"([{"path":"a")", "EOF while parsing an object at line 1 column 12"},
        TextCase{"unclosed string", R"([{"path":"a)", "EOF while parsing a string at line 1 column 11"},
        TextCase{"comment", "// inventory\n[]", "expected value at line 1 column 1"},
        TextCase{"single quotes", "['a']", "expected value at line 1 column 2"},
        TextCase{"bad literal", "[tru]", "expected ident at line 1 column 5"},
        TextCase{"leading zero", "[01]", "invalid number at line 1 column 3"},
        TextCase{"lone minus", "[-]", "invalid number at line 1 column 3"},
        TextCase{"fraction without digits", "[1.]", "invalid number at line 1 column 4"},
        TextCase{"huge exponent", "[1e400]", "number out of range at line 1 column 6"},
        TextCase{"control character in string", "[\"a\tb\"]",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        TextCase{"invalid escape", R"(["a\x"])", "invalid escape at line 1 column 5"},
        TextCase{"short unicode escape", R"(["\u12G4"])", "invalid escape at line 1 column 7"},
        TextCase{"lone trailing surrogate", R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
        TextCase{"leading surrogate alone", R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
        TextCase{"invalid UTF-8 in a string", "[\"\xC3\x28\"]", "invalid unicode code point at line 1 column 5"},
        TextCase{"invalid UTF-8 in a skipped value", "[" + entry_object(",\"later\":\"\xFF\"") + "]",
                 "invalid unicode code point at line 1 column 144"},
        TextCase{"position on a later line", "[\n  " + entry_object() + "\n  x]",
                 "expected `,` or `]` at line 3 column 3"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here, so "byte-order mark" turns
        // into "byte_order_mark".
        std::string name = info.param.name;
        for (char& c : name) {
            // Without the cast a negative char would make std::isalnum undefined.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(JsonReader, EmptyArrayWithLineFeedIsAnEmptyList) {
    auto list = parse_inventory("[]\n");
    ASSERT_TRUE(list) << error_text(list);
    EXPECT_TRUE(list->empty());
    // The four JSON white space characters are accepted before, inside and after the brackets.
    auto spaced = parse_inventory(" \r\n\t[ ]\r\n\t ");
    ASSERT_TRUE(spaced) << error_text(spaced);
}

TEST(JsonReader, StringEscapesAreResolved) {
    auto list = codec::read_document<std::vector<std::string>>(
        R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "\u0000", "é€"])");
    ASSERT_TRUE(list) << error_text(list);
    ASSERT_EQ(list->size(), 5u);
    EXPECT_EQ((*list)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*list)[1], "\xC3\xA9\xE2\x82\xAC");
    // The two escapes form a surrogate pair: D83D and DE00 combine to U+1F600, which takes four
    // bytes in UTF-8. Encoding the halves separately would give invalid text.
    EXPECT_EQ((*list)[2], "\xF0\x9F\x98\x80");
    // Built from a count and a character, because a plain literal would end at the zero and
    // compare as empty.
    EXPECT_EQ((*list)[3], std::string(1, '\0'));
    // The characters were typed directly and must yield the same bytes as the escaped ones in the
    // second string.
    EXPECT_EQ((*list)[4], "\xC3\xA9\xE2\x82\xAC");
}

TEST(JsonReader, KeysAreComparedAfterTheirEscapesAreResolved) {
    auto entries = parse_inventory("[" + entry_object(R"(,"catalog\u005fid":"c1")") + "]");
    ASSERT_TRUE(entries) << error_text(entries);
    EXPECT_EQ(entries->at(0).catalog_id, "c1");
}

TEST(JsonReader, UnknownValuesOfAnyShapeAreSkipped) {
    // The numbers go past what the built-in types hold: big does not fit in 64 bits and 1e-400 is
    // too small for a double. Neither may make an entry fail when its key is unknown.
    const std::string extras =
        R"(,"nested":{"a":[1,-2.5e-3,{"b":[true,false,null,"x\"y"]}],"c":{}},"list":[[],[[]]],"n":-0,)"
        R"("big":123456789012345678901234567890,"tiny":1e-400)";
    auto entries = parse_inventory("[" + entry_object(extras) + "]");
    ASSERT_TRUE(entries) << error_text(entries);
    EXPECT_EQ(entries->at(0).display_name, "A");
}

// The nesting limit does not apply to skipped values. A skipper that called itself once per level
// would risk exhausting the stack at this depth.
TEST(JsonReader, HundredThousandLevelsInsideAnUnknownKeyReadFine) {
    constexpr int depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Every step opens an object whose only member holds the next one; the innermost value is 1,
    // and the same number of braces closes them.
    for (int i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1";
    objects += std::string(depth, '}');
    auto entries = parse_inventory("[" + entry_object(",\"deep\":" + arrays + ",\"deeper\":" + objects) + "]");
    ASSERT_TRUE(entries) << error_text(entries);
    EXPECT_EQ(entries->size(), 1u);

    std::string open = entry_object(",\"deep\":" + std::string(depth, '['));
    // If it stayed, the reader would meet a brace inside a list and not the end of the text, which
    // is a different failure.
    open.pop_back();  // the object's closing brace
    auto unclosed = parse_inventory("[" + open);
    // The message names the innermost structure still open, a list, and not the object or the
    // inventory around it.
    EXPECT_EQ(message_of(unclosed), "EOF while parsing a list");
}

// A list of lists of any depth, read through the list codec at every level.
struct Tree {
    // A vector may be declared with a type that is still incomplete since C++17, which lets the
    // struct contain itself.
    std::vector<Tree> children;
};

// Names itself as the element codec of SeqCodec, so reading a list calls back here for its
// elements and the depth of the recursion follows the text.
struct TreeCodec {
    using value_type = Tree;
    static bool read_text(codec::TextReader& r, Tree& tree) { return codec::SeqCodec<TreeCodec>::read_text(r, tree.children); }
    static bool read_value(const nlohmann::json& v, Tree& tree, std::string& error) {
        return codec::SeqCodec<TreeCodec>::read_value(v, tree.children, error);
    }
    static bool write(codec::JsonWriter& w, const Tree& tree) { return codec::SeqCodec<TreeCodec>::write(w, tree.children); }
};

TEST(JsonReader, At127OpenListsTheNextOneExceedsTheLimit) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    auto read = codec::read_document<Tree, TreeCodec>(ok);
    EXPECT_TRUE(read) << error_text(read);

    // The 128th bracket is itself the one refused, hence column 128; the closing brackets are not
    // reached.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    auto too_deep = codec::read_document<Tree, TreeCodec>(deep);
    EXPECT_EQ(error_text(too_deep), "recursion limit exceeded at line 1 column 128");
}

// This check works on the text alone and does not need it to be valid JSON. It looks at how many
// brackets are open at once: 127 pass and 128 do not. The last case opens 200 lists in total but
// never more than 100 together, so it passes.
TEST(JsonReader, NestingOfRequestTextIsJudgedBeforeParsing) {
    const struct {
        std::string text;
        bool too_deep;
    } cases[] = {
        {std::string(127, '[') + std::string(127, ']'), false},
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(64, '{') + std::string(64, '['), true},  // unbalanced text counts too
        {"[\"" + std::string(500, '[') + "\"]", false},       // brackets inside a string do not count
        {"[\"\\\"" + std::string(500, '[') + "\"]", false},  // nor after an escaped quote
        {std::string(100, '[') + std::string(100, ']') + std::string(100, '[') + std::string(100, ']'), false},
    };
    // The printed text is cut to 40 characters so that a failure does not fill the log with
    // brackets.
    for (const auto& c : cases) EXPECT_EQ(exceeds_json_nesting_limit(c.text), c.too_deep) << c.text.substr(0, 40);
}

TEST(JsonReader, EnumerationObjectsCountAsALevel) {
    using Formats = std::vector<std::vector<PluginFormat>>;
    // A format may be a bare string or an object with the name as its key and null as its value.
    // After that object the reader must be back in the inner list, or "Clap" would not be read.
    auto formats = codec::read_document<Formats>(R"([[{"Vst3":null}, "Clap"]])");
    ASSERT_TRUE(formats) << error_text(formats);
    EXPECT_EQ(formats->at(0), (std::vector<PluginFormat>{PluginFormat::Vst3, PluginFormat::Clap}));
}

TEST(JsonReader, ErrorsOfParsedValuesCarryNoPosition) {
    auto decoded = decode_plugin_entries_argument(nlohmann::json::parse("[1]"));
    EXPECT_EQ(error_text(decoded), "invalid type: integer `1`, expected struct PluginEntry");
    // The last two values are line and column. They have no meaning while has_position is false,
    // and the text leaves them out.
    JsonError error{"missing field `path`", false, 0, 0};
    EXPECT_EQ(json_error_to_text(error), "missing field `path`");
    error.has_position = true;
    error.line = 3;
    error.column = 7;
    EXPECT_EQ(json_error_to_text(error), "missing field `path` at line 3 column 7");
}

}  // namespace
}  // namespace kb
