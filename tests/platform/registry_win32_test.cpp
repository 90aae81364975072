// The current user's registry on Windows: values in HKEY_CURRENT_USER, under a key of the
// test's own that it removes again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "platform/registry.hpp"

namespace kb {
namespace {

// Gives each test a key with a random number in its name, so runs do not meet each other's values.
// GoogleTest builds a new fixture for each test, and the destructor removes the key with its
// subkeys.
class RegistryWindows : public ::testing::Test {
protected:
    RegistryWindows() : key_("Software\\Kestrelbloom\\Tests\\" + std::to_string(std::random_device{}())) {}
    ~RegistryWindows() override {
        // Widening char by char is right for ASCII alone, which holds here: the key is fixed ASCII
        // text and decimal digits.
        const std::wstring wide(key_.begin(), key_.end());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, wide.c_str());
    }
    const std::string& key() const { return key_; }

    // A value of a type the layer does not read, written past it.
    void set_binary(const std::string& name) {
        const std::wstring wide_key(key_.begin(), key_.end());
        const std::wstring wide_name(name.begin(), name.end());
        const BYTE bytes[] = {1, 2, 3};
        // In the test that uses this helper it is the first write, so the call has to create the
        // key too.
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), REG_BINARY, bytes, sizeof bytes),
                  ERROR_SUCCESS);
    }

private:
    std::string key_;
};

TEST_F(RegistryWindows, ValuesRoundTripWithTypesAndKeysAndNamesIgnoreLetterCase) {
    auto missing = registry::get_value(key(), "AcceptedDesktopTerms");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(registry::set_string(key(), "AcceptedDesktopTerms", "1"));
    ASSERT_TRUE(registry::set_value(key(), "Count", {registry::ValueType::Dword, {}, 7}));
    // The empty name is the key's default value. None of the three nested keys exists yet, so the
    // write must create them.
    ASSERT_TRUE(registry::set_string(key() + "\\shell\\open\\command", "", "\"C:\\Kestrelbloom\\kestrelbloom.exe\" \"%1\""));
    // Characters of two, three and four UTF-8 bytes; the last one needs a surrogate pair in the
    // registry's UTF-16.
    ASSERT_TRUE(registry::set_string(key(), "Name", "caf\xC3\xA9 \xE2\x82\xAC \xE9\x9F\xB3 \xF0\x9F\x8E\xB9"));

    std::string upper = key();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto text = registry::get_value(upper, "ACCEPTEDDESKTOPTERMS");
    ASSERT_TRUE(text && *text);
    EXPECT_EQ((*text)->type, registry::ValueType::String);
    EXPECT_EQ((*text)->string, "1");
    auto number = registry::get_value(key(), "count");
    ASSERT_TRUE(number && *number);
    EXPECT_EQ((*number)->type, registry::ValueType::Dword);
    EXPECT_EQ((*number)->dword, 7u);
    auto command = registry::get_value(key() + "\\Shell\\Open\\Command", "");
    ASSERT_TRUE(command && *command);
    EXPECT_EQ((*command)->string, "\"C:\\Kestrelbloom\\kestrelbloom.exe\" \"%1\"");
    auto name = registry::get_value(key(), "Name");
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->string, "caf\xC3\xA9 \xE2\x82\xAC \xE9\x9F\xB3 \xF0\x9F\x8E\xB9");

    // A name written again in other letters replaces the value; it is not stored twice.
    ASSERT_TRUE(registry::set_string(key(), "acceptedDESKTOPterms", "0"));
    auto replaced = registry::get_value(key(), "AcceptedDesktopTerms");
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ((*replaced)->string, "0");
}

TEST_F(RegistryWindows, AValueOfAnotherTypeIsAnErrorAndTextThatIsNoUtf8IsRefused) {
    set_binary("Binary");
    // A value that exists with an unsupported type is an error, whereas an absent value, or an
    // absent key as below, is a success that holds nothing.
    auto binary = registry::get_value(key(), "Binary");
    EXPECT_FALSE(binary.has_value());
    auto missing_key = registry::get_value(key() + "\\None", "Binary");
    ASSERT_TRUE(missing_key.has_value());
    EXPECT_FALSE(missing_key->has_value());

    // The byte FF occurs nowhere in UTF-8, and the C3 written below is a lead byte without its
    // second byte.
    auto bad_name = registry::get_value(key(), "\xFF");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().kind, IoErrorKind::InvalidInput);
    EXPECT_FALSE(registry::set_string(key(), "Name", "\xC3"));
    // The refused write must leave nothing behind, not even an empty or shortened value.
    auto never_written = registry::get_value(key(), "Name");
    ASSERT_TRUE(never_written.has_value());
    EXPECT_FALSE(never_written->has_value());
}

}  // namespace
}  // namespace kb
