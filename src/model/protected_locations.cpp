/*
 * Decides whether plug-in paths lie under the Program Files folders. Paths are first resolved to
 * canonical form, even when their last parts do not exist yet, and then compared with the
 * canonical roots by component and, failing that, by file identity. A path that cannot be
 * converted or resolved fails the whole call instead of counting as unprotected.
 */
#include "model/protected_locations.hpp"

#include "model/errors.hpp"
#include "platform/name_rules.hpp"
#include "platform/system.hpp"

namespace kb {

namespace {

void add_root(std::vector<fs::Path>& roots, const char* variable) {
    auto value = sys::get_env_path(variable);
    // An unset, empty or unresolvable variable adds no root; with an empty list no location counts
    // as protected.
    if (!value || value->empty()) return;
    auto canonical = fs::canonical(*value);
    if (!canonical) return;
    roots.push_back(std::move(*canonical));
}

}  // namespace

std::vector<fs::Path> protected_plugin_roots() {
    std::vector<fs::Path> roots;
    add_root(roots, "ProgramFiles");
    add_root(roots, "ProgramFiles(x86)");
    return roots;
}

// Resolves the deepest existing ancestor and appends the missing names again. If C:\A exists but
// C:\A\B does not, C:\A\B\c.dll recurses up to C:\A and gets B and c.dll back on return.
Result<fs::Path> resolve_plugin_location(const fs::Path& path) {
    auto canonical = fs::canonical(path);
    if (canonical) return std::move(*canonical);
    // Other errors, such as denied access, do not show that the path is missing, so they end the
    // search.
    if (canonical.error().kind != IoErrorKind::NotFound)
        return fail("Could not resolve the plugin location: " + io_error_to_text(canonical.error()));
    // A bare root, an empty path or a final ".." leaves nothing to append to a parent.
    fs::Path trimmed = path;
    while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
    const fs::Path name = trimmed.filename();
    const fs::Path parent = trimmed.parent_path();
    // Also ends the recursion at a root, and keeps "." and ".." from being appended to a canonical
    // parent.
    if (name.empty() || name == "." || name == ".." || parent.empty() || parent == trimmed)
        return fail("Destination folder is incomplete.");
    auto resolved_parent = resolve_plugin_location(parent);
    if (!resolved_parent) return resolved_parent;
    return *resolved_parent / name;
}

namespace {

// Whole components are compared because a text prefix would place C:\Program Files (x86) inside
// C:\Program Files.
bool components_within_root(const fs::Path& location, const fs::Path& root) {
    auto l = location.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator
        while (l != location.end() && l->empty()) ++l;
        if (l == location.end() || !fs::same_component(*l, *r)) return false;
        ++l;
    }
    return true;
}

}  // namespace

bool location_within_root(const fs::Path& location, const fs::Path& root) {
    if (components_within_root(location, root)) return true;
    // A folder may canonicalise to another spelling of the root (an administrative share of
    // its drive): where the system compares files so, the root is found by what it is.
    for (fs::Path ancestor = location; !ancestor.empty(); ancestor = ancestor.parent_path()) {
        if (fs::same_native_file(ancestor, root)) return true;
        // The parent of a root is the root itself, so the loop would not end without this.
        if (ancestor.parent_path() == ancestor) break;
    }
    return false;
}

bool location_within_any_root(const fs::Path& location, const std::vector<fs::Path>& roots) {
    for (const auto& root : roots)
        if (location_within_root(location, root)) return true;
    return false;
}

Result<bool> any_path_in_protected_roots(const std::vector<std::string>& paths, const std::vector<fs::Path>& roots) {
    bool matched = false;
    for (const auto& path : paths) {
        auto given = fs::path_from_utf8(path);
        if (!given) return fail("Could not resolve the plugin location: " + io_error_to_text(given.error()));
        auto location = resolve_plugin_location(*given);
        if (!location) return fail(location.error());
        // A match skips further comparisons but not the resolving: a later path that fails still
        // turns the result into an error.
        if (!matched && location_within_any_root(*location, roots)) matched = true;
    }
    return matched;
}

Result<std::vector<bool>> protected_plugin_path_flags(const std::vector<std::string>& paths, bool process_elevated) {
    // An elevated process gets false for each path without resolving it, so a bad path gives no
    // error here.
    if (process_elevated) return std::vector<bool>(paths.size(), false);
    const auto roots = protected_plugin_roots();
    std::vector<bool> flags;
    flags.reserve(paths.size());
    for (const auto& path : paths) {
        auto given = fs::path_from_utf8(path);
        if (!given) return fail("Could not resolve the plugin location: " + io_error_to_text(given.error()));
        auto location = resolve_plugin_location(*given);
        if (!location) return fail(location.error());
        // One flag per path in input order, so flags[i] belongs to paths[i].
        flags.push_back(location_within_any_root(*location, roots));
    }
    return flags;
}

}  // namespace kb
