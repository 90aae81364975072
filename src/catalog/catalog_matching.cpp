/*
 * Recomputes the catalog link of each inventory entry by comparing its digests, then if needed its
 * name, with the listings. match_inventory_to_catalog counts identical files first, then gathers
 * the listings that claim an entry's digest and turns to names only when there are none. Either
 * route must end in a single listing id to count as a match. A digest match goes on to
 * fill_release, which sets release and version if the evidence names just one pair. Candidates are
 * pointers into the caller's catalog, which must stay unchanged while they are in use.
 */
#include "catalog/catalog_matching.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "scanner/entry_names.hpp"

namespace kb::catalog {

namespace {

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_ascii_hex);
}

bool has_format(const std::vector<PluginFormat>& formats, PluginFormat format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

// The entry's digests that a fingerprint may name: the whole plug-in and its module.
bool fingerprint_names_entry(std::string_view fingerprint, const PluginEntry& entry) {
    if (digests_equal(fingerprint, entry.sha256)) return true;
    return entry.module_sha256 && digests_equal(fingerprint, *entry.module_sha256);
}

bool fits(const ReleaseFingerprint& fingerprint, const PluginEntry& entry) {
    // Demanding 64 hex digits stops a blank or shortened fingerprint from equalling an entry
    // digest that is malformed in the same way.
    if (!is_sha256_text(fingerprint.sha256)) return false;
    if (fingerprint.format != entry.format) return false;
    // A fingerprint with no architecture, or with Unknown, fits every architecture. One that names
    // an architecture needs the same value in the entry, so an entry marked Unknown does not fit
    // it.
    if (fingerprint.architecture && *fingerprint.architecture != Architecture::Unknown &&
        *fingerprint.architecture != entry.architecture)
        return false;
    if (entry.sha256.size() == 64 && digests_equal(fingerprint.sha256, entry.sha256)) return true;
    return entry.module_sha256 && entry.module_sha256->size() == 64 &&
           digests_equal(fingerprint.sha256, *entry.module_sha256);
}

// Release fingerprints count as offers too: a listing whose formats hold only Vst3 still offers
// Clap if one of its releases has a Clap fingerprint.
bool offers_format(const CatalogPlugin& plugin, PluginFormat format) {
    if (has_format(plugin.formats, format)) return true;
    for (const auto& release : plugin.releases) {
        for (const auto& fingerprint : release.fingerprints) {
            if (fingerprint.format == format) return true;
        }
    }
    return false;
}

// Counts ids rather than listings, so two listings that share an id are no ambiguity. The views
// borrow the ids from the catalog and die with the set.
std::size_t distinct_ids(const std::vector<const CatalogPlugin*>& candidates) {
    std::set<std::string_view> ids;
    for (const auto* plugin : candidates) ids.insert(plugin->id);
    return ids.size();
}

// Compares the whole text, so "Latest" is a placeholder but "latest 2" is not. Surrounding white
// space must already be trimmed.
bool is_placeholder_version(std::string_view version) {
    std::string lower = scanner::to_ascii_lower(version);
    return lower == "latest" || lower == "unknown" || lower == "current" || lower == "unversioned" ||
           lower == "not specified";
}

// Searches every listing with the matched id, not just the matched one, because the fitting
// release may sit in another listing of that id.
void fill_release(PluginEntry& entry, const CatalogPlugin& matched, const std::vector<CatalogPlugin>& catalog) {
    std::set<ReleasePair> pairs;
    for (const auto& plugin : catalog) {
        if (plugin.id != matched.id) continue;
        for (const auto& release : plugin.releases) find_matching_release(entry, release, pairs);
    }
    // The set merges repeats of one pair. Two different pairs, such as one release id with
    // versions 1.0 and 1.1, leave both fields unset instead of picking one.
    if (pairs.size() != 1) return;
    const auto& [release_id, version] = *pairs.begin();
    entry.release_id = release_id;
    std::string_view trimmed = scanner::trim_white_space(version);
    // The release id stays even when the version is dropped: " 1.2 " is stored as "1.2", while
    // "Latest" leaves installed_version unset.
    if (!trimmed.empty() && !is_placeholder_version(trimmed)) entry.installed_version = std::string(trimmed);
}

}  // namespace

std::string keep_ascii_alphanumerics(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (is_ascii_alphanumeric(c)) kept.push_back(c);
    }
    return kept;
}

// Bytes outside ASCII vanish instead of being transliterated, so a UTF-8 "Café 2" becomes "caf2".
std::string normalize_plugin_name(std::string_view text) { return scanner::to_ascii_lower(keep_ascii_alphanumerics(text)); }

bool plugin_names_match(std::string_view first, std::string_view second) {
    // A name without ASCII letters or digits says nothing about which plug-in it is: the
    // empty key never matches, or every such plug-in would match every such listing.
    std::string key = normalize_plugin_name(first);
    return !key.empty() && key == normalize_plugin_name(second);
}

bool digests_equal(std::string_view a, std::string_view b) { return scanner::equals_ignore_ascii_case(a, b); }

bool release_fingerprint_matches(const PluginEntry& entry, const CatalogRelease& release) {
    return std::any_of(release.fingerprints.begin(), release.fingerprints.end(),
                       [&entry](const ReleaseFingerprint& fingerprint) { return fits(fingerprint, entry); });
}

bool catalog_plugin_matches_fingerprint(const PluginEntry& entry, const CatalogPlugin& plugin) {
    // The listing's own fingerprints carry no format, so its format list must vouch for them.
    // Release fingerprints state their format and are therefore tested without this gate.
    if (has_format(plugin.formats, entry.format)) {
        for (const auto& fingerprint : plugin.fingerprints) {
            if (fingerprint_names_entry(fingerprint, entry)) return true;
        }
    }
    return std::any_of(plugin.releases.begin(), plugin.releases.end(),
                       [&entry](const CatalogRelease& release) { return release_fingerprint_matches(entry, release); });
}

std::vector<const CatalogPlugin*> filter_name_format_candidates(const PluginEntry& entry,
                                                                const std::vector<CatalogPlugin>& catalog) {
    std::vector<const CatalogPlugin*> candidates;
    for (const auto& plugin : catalog) {
        if (!offers_format(plugin, entry.format)) continue;
        bool named = plugin_names_match(entry.display_name, plugin.name) ||
                     std::any_of(plugin.aliases.begin(), plugin.aliases.end(), [&entry](const std::string& alias) {
                         return plugin_names_match(entry.display_name, alias);
                     });
        if (named) candidates.push_back(&plugin);
    }
    return candidates;
}

void find_matching_release(const PluginEntry& entry, const CatalogRelease& release, std::set<ReleasePair>& pairs) {
    // Only the blank test trims; the id goes into the pair exactly as written.
    if (scanner::trim_white_space(release.releaseId).empty()) return;
    if (release_fingerprint_matches(entry, release)) pairs.emplace(release.releaseId, release.version);
}

std::vector<PluginEntry> match_inventory_to_catalog(std::vector<PluginEntry> entries,
                                                    const std::vector<CatalogPlugin>& catalog) {
    std::map<std::pair<PluginFormat, std::string>, std::size_t> duplicate_counts;
    // Counting ends before any status is set, so the first of two identical files is also seen as
    // a duplicate. Format is part of the key: one digest under two formats counts once for each.
    for (const auto& entry : entries) ++duplicate_counts[{entry.format, entry.sha256}];

    for (auto& entry : entries) {
        // Cleared up front because only a digest match sets them again; an entry matched by name
        // must not keep values from an earlier run.
        entry.installed_version.reset();
        entry.release_id.reset();

        std::vector<const CatalogPlugin*> by_fingerprint;
        for (const auto& plugin : catalog) {
            if (catalog_plugin_matches_fingerprint(entry, plugin)) by_fingerprint.push_back(&plugin);
        }
        const CatalogPlugin* matched = nullptr;
        const char* method = nullptr;
        // Any digest hit closes the name route, even when the hits disagree and the entry ends up
        // unmatched.
        if (!by_fingerprint.empty()) {
            // A digest claimed by two different listings is ambiguous; the name does not break the tie.
            if (distinct_ids(by_fingerprint) == 1) {
                // With several listings under one id, the first in catalog order supplies the
                // catalog name.
                matched = by_fingerprint.front();
                method = "fingerprint";
            }
        } else {
            auto by_name = filter_name_format_candidates(entry, catalog);
            if (distinct_ids(by_name) == 1) {
                matched = by_name.front();
                method = "name-format";
            }
        }

        // Unmatched entries stay "unknown" even when their digest repeats, since "duplicate" is
        // given only to matched ones.
        if (!matched) {
            entry.catalog_id.reset();
            entry.catalog_name.reset();
            entry.match_method.reset();
            entry.status = "unknown";
            continue;
        }
        entry.catalog_id = matched->id;
        entry.catalog_name = matched->name;
        entry.match_method = method;
        // method is set wherever matched is, so it is not null here. A shared name says nothing
        // about which build is installed, hence no release for name matches.
        if (std::string_view(method) == "fingerprint") fill_release(entry, *matched, catalog);
        entry.status = duplicate_counts[{entry.format, entry.sha256}] >= 2 ? "duplicate" : "recognized";
    }
    return entries;
}

}  // namespace kb::catalog
