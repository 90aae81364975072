#pragma once
// Links scanned plug-ins to catalog listings: by file digest first, by name and format only
// when no digest matches at all.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/catalog.hpp"
#include "model/plugin_entry.hpp"

namespace kb::catalog {

// The text with every character that is not an ASCII letter or digit removed, case kept.
std::string keep_ascii_alphanumerics(std::string_view text);
// The name key: ASCII letters and digits only, lower-cased. Old Effect and OldEffect share it.
std::string normalize_plugin_name(std::string_view text);
// True when both names have the same, non-empty name key.
bool plugin_names_match(std::string_view first, std::string_view second);

// Same length and equal ASCII case-insensitively.
bool digests_equal(std::string_view a, std::string_view b);

// True when one of the release's well-formed fingerprints fits the entry's format,
// architecture and whole-plug-in or module digest.
bool release_fingerprint_matches(const PluginEntry& entry, const CatalogRelease& release);
// True when the plug-in claims one of the entry's digests itself or through a release.
bool catalog_plugin_matches_fingerprint(const PluginEntry& entry, const CatalogPlugin& plugin);
// The plug-ins offering the entry's format under the entry's name key, in catalog order.
std::vector<const CatalogPlugin*> filter_name_format_candidates(const PluginEntry& entry,
                                                                const std::vector<CatalogPlugin>& catalog);

using ReleasePair = std::pair<std::string, std::string>;  // releaseId, version
// Adds the release's (releaseId, version) when its id is not blank and it fits the entry.
void find_matching_release(const PluginEntry& entry, const CatalogRelease& release, std::set<ReleasePair>& pairs);

// The entries in input order with their catalog fields and status recomputed.
std::vector<PluginEntry> match_inventory_to_catalog(std::vector<PluginEntry> entries,
                                                    const std::vector<CatalogPlugin>& catalog);

}  // namespace kb::catalog
