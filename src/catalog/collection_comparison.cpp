/*
 * Gives every plug-in of a collection one status and a sentence explaining it, by testing it
 * against the installed ids and the destination profiles. The ids are lower-cased into a set
 * first, and each plug-in then runs through a fixed chain of checks where the first match decides.
 * Nothing is kept between calls, and the input is only read.
 */
#include "catalog/collection_comparison.hpp"

#include <algorithm>

#include "scanner/entry_names.hpp"

namespace kb::catalog {

namespace {

// An empty list says nothing against the plug-in, so it passes. Otherwise one fitting entry is
// enough: {"ARM64", "X64"} passes because of the second.
bool is_compatible(const std::vector<std::string>& architectures) {
    if (architectures.empty()) return true;
    return std::any_of(architectures.begin(), architectures.end(), [](const std::string& architecture) {
        std::string lower = scanner::to_ascii_lower(architecture);
        return lower == "x64" || lower == "unknown";
    });
}

// Disabled profiles do not count, and the format names are matched without regard to ASCII case.
bool has_connected_folder(const std::vector<std::string>& formats, const std::vector<DestinationProfile>& profiles) {
    return std::any_of(formats.begin(), formats.end(), [&profiles](const std::string& format) {
        return std::any_of(profiles.begin(), profiles.end(), [&format](const DestinationProfile& profile) {
            return profile.enabled && scanner::equals_ignore_ascii_case(format, profile.format);
        });
    });
}

// The order of the checks is the rule: an installed plug-in stays "installed" even when its
// catalog entry is gone or no folder fits it.
CollectionComparison compare_one(const CollectionPluginInput& plugin, const std::set<std::string>& installed,
                                  const std::vector<DestinationProfile>& profiles) {
    // The set must already hold lower-case ids, as collect_lowercase_ids makes them; an id stored
    // as "Abc" would not be found here.
    if (installed.contains(scanner::to_ascii_lower(plugin.plugin_id)))
        return {plugin.plugin_id, "installed", "A recognized copy is already in your private inventory."};
    if (plugin.visibility == "missing" || plugin.visibility == "unavailable")
        return {plugin.plugin_id, "unavailable", "The catalog entry or reviewed source is currently unavailable."};
    if (!is_compatible(plugin.architectures))
        return {plugin.plugin_id, "incompatible", "No reviewed x64 Windows version is listed for this plugin."};
    // A plug-in that lists no formats skips this check, since there is no format to look for a
    // folder with.
    if (!plugin.formats.empty() && !has_connected_folder(plugin.formats, profiles))
        return {plugin.plugin_id, "needs-folder",
                "Choose a destination folder for one of this plugin's formats before installing."};
    // Both remaining outcomes share the status "missing"; only the sentence tells automatic from
    // guided installation.
    if (plugin.install_support == "automatic")
        return {plugin.plugin_id, "missing", "A reviewed automatic package can be planned."};
    return {plugin.plugin_id, "missing", "This plugin uses a guided or official-source installation."};
}

}  // namespace

std::set<std::string> collect_lowercase_ids(const std::vector<std::string>& installed_ids) {
    std::set<std::string> ids;
    for (const auto& id : installed_ids) ids.insert(scanner::to_ascii_lower(id));
    return ids;
}

std::vector<CollectionComparison> compare_collection_statuses(const std::vector<CollectionPluginInput>& plugins,
                                                              const std::set<std::string>& installed,
                                                              const std::vector<DestinationProfile>& profiles) {
    std::vector<CollectionComparison> comparisons;
    comparisons.reserve(plugins.size());
    for (const auto& plugin : plugins) comparisons.push_back(compare_one(plugin, installed, profiles));
    return comparisons;
}

std::vector<CollectionComparison> compare_collection_core(const std::vector<std::string>& installed_ids,
                                                          const std::vector<CollectionPluginInput>& plugins,
                                                          const std::vector<DestinationProfile>& profiles) {
    return compare_collection_statuses(plugins, collect_lowercase_ids(installed_ids), profiles);
}

}  // namespace kb::catalog
