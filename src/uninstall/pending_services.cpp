/*
 * Converts the installation history between JSON and records, and holds two path rules. Parsing is
 * all or nothing: one malformed item rejects the whole history, while a missing plugin id or name
 * is allowed. Saving writes the same keys that parsing looks up, so the two must change together.
 * The path rules reduce a ZIP entry name to a relative path with forward slashes and resolve a
 * location whose last folders may not exist yet.
 */
#include "uninstall/pending_services.hpp"

#include <nlohmann/json.hpp>

#include "model/errors.hpp"
#include "platform/atomic_file.hpp"
#include "platform/windows_path.hpp"

namespace kb {

namespace {

using Json = nlohmann::ordered_json;

// Items are appended as they are checked, so after a failure the output may hold the first few;
// the parser then drops the whole record.
bool read_texts(const Json& json, const char* key, std::vector<std::string>& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) return false;
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool read_text(const Json& json, const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A missing key, a null and a value of another type all read as absent, which makes these fields
// optional where the others are required.
std::optional<std::string> read_optional_text(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<std::vector<InstallationRecord>> parse_install_history(std::string_view bytes) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
    // tested before use.
    auto json = Json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return fail("invalid install history");
    std::vector<InstallationRecord> records;
    for (const auto& item : json) {
        InstallationRecord record;
        auto created = item.is_object() ? item.find("created_at") : item.end();
        // The object test comes first so that no key is looked up in another kind of value. The
        // time must be a non-negative integer: 5 is accepted, while -5, 5.0 and "5" reject the
        // history.
        if (!item.is_object() || !read_text(item, "transaction_id", record.transaction_id) ||
            !read_text(item, "destination_root", record.destination_root) ||
            !read_texts(item, "copied", record.copied) || !read_texts(item, "skipped", record.skipped) ||
            !read_texts(item, "backed_up", record.backed_up) ||
            !read_text(item, "conflict_policy", record.conflict_policy) || !read_text(item, "status", record.status) ||
            created == item.end() || !created->is_number_unsigned()) {
            return fail("invalid type: expected struct InstallationRecord");
        }
        record.created_at = created->get<std::uint64_t>();
        record.plugin_id = read_optional_text(item, "plugin_id");
        record.plugin_name = read_optional_text(item, "plugin_name");
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::vector<InstallationRecord>> read_install_history_file(const fs::Path& path) {
    if (!fs::status(path)) return std::vector<InstallationRecord>();
    auto text = fs::read_to_string(path);
    if (!text) return fail(io_error_to_text(text.error()));
    return parse_install_history(*text);
}

Status save_install_history(const fs::Path& path, const std::vector<InstallationRecord>& records) {
    Json list = Json::array();
    for (const auto& record : records) {
        Json json;
        json["transaction_id"] = record.transaction_id;
        json["plugin_id"] = optional_text(record.plugin_id);
        json["plugin_name"] = optional_text(record.plugin_name);
        json["created_at"] = record.created_at;
        json["destination_root"] = record.destination_root;
        json["copied"] = record.copied;
        json["skipped"] = record.skipped;
        json["backed_up"] = record.backed_up;
        json["conflict_policy"] = record.conflict_policy;
        json["status"] = record.status;
        list.push_back(std::move(json));
    }
    // With the replace handler, text that is not valid UTF-8 is written with replacement
    // characters; the default handler would throw.
    auto written = fs::write_record_file(path, list.dump(2, ' ', false, Json::error_handler_t::replace));
    if (!written) return fail(io_error_to_text(written.error()));
    return {};
}

std::optional<std::string> safe_zip_entry_path(const archive::ZipEntry& entry) {
    // An embedded zero could cut the name short for code that reads it as a C string, and a
    // symbolic link could lead out of the target folder.
    if (entry.name.find('\0') != std::string::npos || entry.is_symlink()) return std::nullopt;
    std::string name = entry.name;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) return std::nullopt;
    std::string safe;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        // Empty and "." parts are dropped, not refused: "a\.\b//c.txt" becomes "a/b/c.txt".
        if (part.empty() || part == ".") continue;
        // Windows strips trailing dots and spaces, so such a name could end up meaning a different
        // file.
        if (part == ".." || part.back() == ' ' || part.back() == '.') return std::nullopt;
        // The unsigned type matters: as signed char, the bytes of non-ASCII names would be
        // negative and fail the control character test.
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|')
                return std::nullopt;
        }
        if (!safe.empty()) safe += '/';
        safe += part;
    }
    // Only a directory entry may reduce to nothing, as "./" does; it then yields an empty path,
    // not a refusal.
    if (safe.empty() && !entry.is_directory()) return std::nullopt;
    return safe;
}

Result<fs::Path> resolve_plugin_location(const fs::Path& path) {
    auto canonical = fs::canonical(path);
    if (canonical) return *canonical;
    // Only a missing path is worth retrying from its parent; other failures are reported as they
    // are.
    if (canonical.error().kind != IoErrorKind::NotFound) {
        return fail("Could not resolve the plugin location: " + io_error_to_text(canonical.error()));
    }
    if (path.filename().empty() || !path.has_parent_path() || path.parent_path() == path) {
        return fail("Destination folder is incomplete.");
    }
    // Each call drops one name until an existing folder is found, and the names are put back on
    // return. If /a/b exists, /a/b/c/d resolves /a/b and then appends c and d.
    auto parent = resolve_plugin_location(path.parent_path());
    if (!parent) return parent;
    return *parent / path.filename();
}

}  // namespace kb
