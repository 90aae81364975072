#include "lib/commands_shell.hpp"

#include <string>

#include "lib/commands_library.hpp"
#include "platform/registry.hpp"

namespace kb {

std::string greet(const std::string& name) {
    return "Hello, " + name + "! You've been greeted from Kestrelbloom Manager.";
}

namespace {

// The typed registry read takes plain strings only, into a zero-filled 16-byte buffer of
// UTF-16 code units: data of more than seven characters and its terminator is refused as too long.
constexpr std::size_t kTermsBufferBytes = 16;

std::size_t utf16_units(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;       // four-byte sequences need a surrogate pair
    }
    return units;
}

}  // namespace

bool accepted_installer_terms() {
    auto value = registry::get_value("Software\\Kestrelbloom\\Manager", "AcceptedDesktopTerms");
    if (!value || !*value || (*value)->type != registry::ValueType::String) return false;
    const std::string& data = (*value)->string;
    if ((utf16_units(data) + 1) * 2 > kTermsBufferBytes) return false;
    // The first two code units of the buffer must be "1" and the terminating zero.
    return data.size() >= 1 && data[0] == '1' && (data.size() == 1 || data[1] == '\0');
}

Result<std::uint64_t> uninstall_scanned_plugin(const framework::AppHandle& app, const std::vector<std::string>&, bool) {
    if (auto inventory = load_inventory(app); !inventory) return fail(inventory.error());
    if (auto profiles = read_destination_profiles(app); !profiles) return fail(profiles.error());
    return fail(
        "Scanned plugins cannot be deleted directly. Only a Kestrelbloom installation with a verified restore package "
        "can be uninstalled.");
}

}  // namespace kb
