/*
 * Loads and saves two JSON lists, destination profiles and plug-in entries, each in its own file.
 * Both reads fetch the bytes, take an absent record as an empty list, parse the rest and turn a
 * failure into text. Both writes serialize a whole list and hand it to replace_record, but only
 * the profiles are checked first. No state is kept between calls, so changing one element means
 * reading the list, editing it and writing all of it back.
 */
#include "scanner/library_records.hpp"

#include <set>

#include "model/destination_profile_json.hpp"
#include "model/json_reader.hpp"
#include "model/plugin_entry_json.hpp"
#include "platform/atomic_file.hpp"
#include "scanner/entry_names.hpp"

namespace kb::scanner {

namespace {

constexpr const char* kIncompleteProfile = "Each destination needs an ID, name, supported format, and path.";

Status replace_record(const fs::Path& app_data, const fs::Path& record, std::string_view text) {
    // The folder has to exist before the record is written, so a first save also works in a new
    // app-data location.
    if (auto made = fs::create_private_dirs(app_data); !made) return fail(io_error_text(made.error()));
    if (auto written = fs::write_record_file(record, text); !written) return fail(io_error_text(written.error()));
    return {};
}

bool is_saved_format(const std::string& format) {
    return format == "Vst2" || format == "Vst3" || format == "Clap" || format == "Custom";
}

// A path ends in a named component unless it is a root or its last component is "..";
// a trailing separator and "." components do not count.
bool ends_in_named_component(const std::string& path) {
    auto given = fs::path_from_utf8(path);
    if (!given) return false;
    fs::Path last;
    bool any = false;
    // Keeps the last component that counts: /plugins/./ ends with "plugins" and passes,
    // /plugins/.. ends with ".." and fails, and / leaves only the root directory and fails.
    for (const auto& part : *given) {
        if (part.empty() || part == ".") continue;
        last = part;
        any = true;
    }
    if (!any) return false;
    if (last == given->root_name() || last == given->root_directory()) return false;
    return last != "..";
}

}  // namespace

fs::Path destination_profiles_path(const fs::Path& app_data) { return app_data / kDestinationsFileName; }

fs::Path inventory_path(const fs::Path& app_data) { return app_data / kInventoryFileName; }

Result<std::vector<DestinationProfile>> read_destination_profiles(const fs::Path& app_data) {
    auto bytes = fs::read_record_file(destination_profiles_path(app_data));
    if (!bytes) return fail(io_error_text(bytes.error()));
    // Two levels are tested: the outer result carries a read error, the inner optional is empty
    // when there is no record.
    if (!*bytes) return std::vector<DestinationProfile>{};
    if (!fs::is_valid_utf8(**bytes)) return fail("stream did not contain valid UTF-8");
    auto profiles = parse_destination_profiles(**bytes);
    if (!profiles) return fail(json_error_to_text(profiles.error()));
    return std::move(*profiles);
}

Status validate_destination_profiles(const std::vector<DestinationProfile>& profiles) {
    std::set<std::string> preferred_formats;
    std::set<std::string> connected_formats;
    for (const auto& profile : profiles) {
        // Trimming serves the test only; a name with spaces around it passes and is stored as
        // given.
        if (trim_white_space(profile.id).empty() || trim_white_space(profile.name).empty() ||
            trim_white_space(profile.path).empty() || !is_saved_format(profile.format))
            return fail(kIncompleteProfile);
        if (!ends_in_named_component(profile.path)) return fail("Destination path is invalid: " + profile.path);
        // insert gives false in .second when the format is already in the set. A profile that is
        // not preferred never reaches the insert, so it does not use up its format. This rule
        // covers Custom as well, and counts a preferred profile even when it is not enabled.
        if (profile.preferred_install && !preferred_formats.insert(profile.format).second)
            return fail("Only one preferred install folder is allowed for " + profile.format + ".");
        // Any number of Custom folders may be connected at once.
        if (profile.enabled && profile.format != "Custom" && !connected_formats.insert(profile.format).second)
            return fail("Only one connected folder is allowed for " + profile.format +
                        ". Use Change folder to select a different location.");
    }
    return {};
}

Status write_destination_profiles(const fs::Path& app_data, const std::vector<DestinationProfile>& profiles) {
    if (auto valid = validate_destination_profiles(profiles); !valid) return valid;
    return replace_record(app_data, destination_profiles_path(app_data), serialize_destination_profiles_pretty(profiles));
}

Result<std::vector<PluginEntry>> read_inventory(const fs::Path& app_data) {
    auto bytes = fs::read_record_file(inventory_path(app_data));
    if (!bytes) return fail(io_error_text(bytes.error()));
    if (!*bytes) return std::vector<PluginEntry>{};
    auto entries = parse_inventory(**bytes);
    if (!entries) return fail(json_error_to_text(entries.error()));
    return std::move(*entries);
}

Status write_inventory(const fs::Path& app_data, const std::vector<PluginEntry>& entries) {
    auto text = serialize_inventory_pretty(entries);
    // Serializing can fail, so it comes before the folder or the file is touched and a failure
    // leaves the saved inventory as it was.
    if (!text) return fail(text.error());
    return replace_record(app_data, inventory_path(app_data), *text);
}

}  // namespace kb::scanner
