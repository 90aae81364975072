// inventory.json, the `entries` argument and the inventory view.
#include <gtest/gtest.h>

#include <string>

#include "model/json_test_support.hpp"
#include "model/plugin_entry_json.hpp"

namespace kb {
namespace {

using test::error_text;
using test::message_of;

// Holds the seven required members in the order the writer uses. Tests below edit it by searching
// for pieces such as "file_size":7 and recognized, so they depend on its exact spelling.
const std::string required_only =
    R"({"path":"C:\\VST\\A.dll","format":"Vst2","architecture":"X86","file_size":7,"sha256":"aa",)"
    R"("display_name":"A","status":"recognized"})";

TEST(Inventory, AnElementWithOnlyTheRequiredKeysIsWrittenBackWithSixNulls) {
    auto entries = parse_inventory("[" + required_only + "]");
    ASSERT_TRUE(entries) << error_text(entries);
    auto text = serialize_plugin_entries(*entries);
    ASSERT_TRUE(text);
    // The closing brace is cut off and the six optional keys are put in its place.
    EXPECT_EQ(*text, "[" + required_only.substr(0, required_only.size() - 1) +
                         R"(,"catalog_id":null,"catalog_name":null,"match_method":null,)"
                         R"("installed_version":null,"release_id":null,"module_sha256":null}])");
}

// The bad element stands between two good ones, and its error is returned instead of a shortened
// list. Variant names are matched with case, so VST3 is not Vst3.
TEST(Inventory, OneBadElementFailsTheWholeList) {
    std::string upper = required_only;
    upper.replace(upper.find("Vst2"), 4, "VST3");
    EXPECT_EQ(message_of(parse_inventory("[" + required_only + "," + upper + "," + required_only + "]")),
              "unknown variant `VST3`, expected one of `Vst2`, `Vst3`, `Clap`, `Unknown`");
    std::string without_status = required_only;
    // Erases from the comma to the end of the value, so what remains is well-formed JSON that
    // lacks just this key.
    without_status.erase(without_status.find(",\"status\""), std::string(",\"status\":\"recognized\"").size());
    EXPECT_EQ(message_of(parse_inventory("[" + without_status + "]")), "missing field `status`");
}

// Values are taken by position: seven required ones, then up to six optional ones that may be left
// off at the end. The message for six values still speaks of 13, the full count.
TEST(Inventory, ArrayFormElementsOfSevenToThirteenValues) {
    auto seven = parse_inventory(R"([["p","Vst3","X64",1,"s","d","recognized"]])");
    ASSERT_TRUE(seven) << error_text(seven);
    auto object = parse_inventory(R"([{"path":"p","format":"Vst3","architecture":"X64","file_size":1,"sha256":"s",)"
                                  R"("display_name":"d","status":"recognized"}])");
    EXPECT_EQ(*seven, *object);
    EXPECT_EQ(message_of(parse_inventory(R"([["p","Vst3","X64",1,"s","d"]])")),
              "invalid length 6, expected struct PluginEntry with 13 elements");
    auto thirteen = parse_inventory(R"([["p","Vst3","X64",1,"s","d","st","c","n","fingerprint","1.0","r","m"]])");
    ASSERT_TRUE(thirteen) << error_text(thirteen);
    EXPECT_EQ(thirteen->at(0).module_sha256, "m");
    // A fourteenth value fails even though it is null.
    EXPECT_EQ(message_of(parse_inventory(R"([["p","Vst3","X64",1,"s","d","st","c","n","f","1","r","m",null]])")),
              "trailing characters");
}

// status is free text, unlike format with its fixed list of names, so a new word survives reading
// and writing. An unknown key is lost once the list is written back.
TEST(Inventory, UnknownKeysAreDroppedAndStatusTextsKept) {
    std::string later = required_only;
    later.replace(later.find("recognized"), 10, "quarantined");
    // Inserted in front of the closing brace, hence the leading comma.
    later.insert(later.size() - 1, R"(,"added_later":{"x":[1,2]})");
    auto entries = parse_inventory("[" + later + "]");
    ASSERT_TRUE(entries) << error_text(entries);
    EXPECT_EQ(entries->at(0).status, "quarantined");
    auto text = serialize_inventory_pretty(*entries);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("added_later"), std::string::npos);
    EXPECT_NE(text->find("\"status\": \"quarantined\""), std::string::npos);
}

TEST(Inventory, SizeExtremesRoundTripAndANegativeSizeFails) {
    for (const char* size : {"0", "18446744073709551615"}) {
        std::string element = required_only;
        // 13 is the length of "file_size":7, so key and value are replaced together.
        element.replace(element.find("\"file_size\":7"), 13, std::string("\"file_size\":") + size);
        auto entries = parse_inventory("[" + element + "]");
        ASSERT_TRUE(entries) << error_text(entries);
        // 2^64 - 1 would be rounded by a double and would not fit a signed integer, so equality
        // after a second read shows that neither direction goes through one.
        auto again = parse_inventory(*serialize_inventory_pretty(*entries));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *entries);
        EXPECT_EQ(std::to_string(again->at(0).file_size), size);
    }
    std::string negative = required_only;
    negative.replace(negative.find("\"file_size\":7"), 13, "\"file_size\":-7");
    EXPECT_EQ(message_of(parse_inventory("[" + negative + "]")), "invalid value: integer `-7`, expected u64");
}

TEST(InventoryRefs, ReadPathAndCatalogTieOfEachElement) {
    std::string matched = required_only;
    matched.insert(matched.size() - 1, R"(,"catalog_id":"cat","catalog_name":"Cat")");
    auto refs = deserialize_inventory_refs("[" + required_only + "," + matched + "]");
    ASSERT_TRUE(refs) << error_text(refs);
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ(refs->at(0).path, "C:\\VST\\A.dll");
    EXPECT_FALSE(refs->at(0).catalog_id);
    EXPECT_EQ(refs->at(1).catalog_id, "cat");

    // A reference has two positions, path and catalog_id. Given a full entry in array form, it
    // takes "p" and "Vst3" and then fails on the third value.
    EXPECT_EQ(message_of(deserialize_inventory_refs(R"([["p","Vst3","X64",1,"s","d","recognized"]])")),
              "trailing characters");
    auto pair = deserialize_inventory_refs(R"([["p",null],["q","c"]])");
    ASSERT_TRUE(pair) << error_text(pair);
    EXPECT_EQ(pair->at(1).catalog_id, "c");
    // Unlike the array form of a full entry, this one insists on the optional second value; null
    // stands for none.
    EXPECT_EQ(message_of(deserialize_inventory_refs(R"([["p"]])")),
              "invalid length 1, expected struct Entry with 2 elements");
    EXPECT_EQ(message_of(deserialize_inventory_refs(R"([{"catalog_id":"c"}])")), "missing field `path`");
    EXPECT_EQ(message_of(deserialize_inventory_refs(R"([{"path":"a","path":"b"}])")), "duplicate field `path`");
}

TEST(EntriesArgument, DecodesObjectsAndArraysAndNamesTheElementType) {
    // This decoder starts from an already parsed value, so its errors carry no position. Objects
    // and arrays may be mixed in one list.
    auto entries = decode_plugin_entries_argument(
        nlohmann::json::parse("[" + required_only + R"(,["p","Clap","Arm64",1,"s","d","unknown"]])"));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->at(1).architecture, Architecture::Arm64);
    EXPECT_EQ(error_text(decode_plugin_entries_argument(nlohmann::json::parse(required_only))),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(error_text(decode_plugin_entries_argument(nlohmann::json::parse("[" + required_only + R"(,"x"])"))),
              "invalid type: string \"x\", expected struct PluginEntry");
    EXPECT_EQ(error_text(decode_plugin_entries_argument(nlohmann::json::parse("[]"))), "<ok>");
}

}  // namespace
}  // namespace kb
