/*
 * Checks paths before plug-in files are touched. Two of the functions ask the disk, one for links
 * and one for the real place of a folder; the others judge the written path alone. The canonical
 * containment test resolves both sides and then relies on the component comparison. An answer from
 * the disk holds only for the moment of the look.
 */
#include "transaction/path_guards.hpp"

#include <algorithm>
#include <string>

#include "model/errors.hpp"
#include "platform/name_rules.hpp"
#include "platform/windows_path.hpp"

namespace kb {

// Symbolic links are this system's reparse points; Windows would also refuse junctions,
// mount points and placeholders here.
Status reject_links_in_path(const fs::Path& path) {
    // Grows the path one part at a time: `/a/b` is examined as `/`, `/a` and `/a/b`, so a link in
    // the middle is seen at its own turn.
    fs::Path built;
    for (const fs::Path& part : path) {
        if (part.empty()) continue;  // what a trailing separator leaves
        built /= part;
        auto info = fs::symlink_status(built);
        if (info) {
            if (info->is_symlink()) return fail("Plugin installation paths cannot contain links or junctions.");
            continue;
        }
        if (info.error().kind == IoErrorKind::NotFound) continue;
        // A part that cannot be examined might be a link, so the path is refused.
        return fail(describe_io_error(std::move(info.error())));
    }
    return {};
}

Status reject_misread_folder_names(const fs::Path& path) {
    // The root is left out, as it is not a folder name.
    for (const fs::Path& part : path.relative_path()) {
        std::string name = fs::path_text(part);
        if (fs::is_misread_name(name))
            return fail("The folder name \"" + name +
                        "\" cannot be used: Windows drops a dot or a space at the end of a name and keeps names "
                        "such as CON, NUL, COM1 and LPT1 for devices. Choose another folder.");
    }
    return {};
}

Result<fs::Path> check_relative_path(std::string_view relative) {
    bool unsafe = windows_path::has_root(relative);
    // Split by Windows grammar before the separators are turned: read natively, `a\..\b` would be
    // one name and its `..` would go unseen.
    for (const auto& component : windows_path::components(relative)) {
        if (component.kind == windows_path::ComponentKind::Prefix ||
            component.kind == windows_path::ComponentKind::ParentDir)
            unsafe = true;
    }
    if (unsafe) return fail("Unsafe relative path: " + std::string(relative));
    std::string native(relative);
    std::replace(native.begin(), native.end(), '\\', '/');
    auto path = fs::path_from_utf8(native);
    if (!path) return fail(io_error_text(path.error()));
    return std::move(*path);
}

bool starts_with_components(const fs::Path& path, const fs::Path& base) {
    auto inner = path.begin();
    for (const fs::Path& part : base) {
        if (part.empty()) continue;
        // A path that runs out before the base is not inside it: `/a` does not start with `/a/b`.
        // A base without parts begins every path.
        if (inner == path.end() || !fs::same_component(*inner, part)) return false;
        ++inner;
    }
    return true;
}

bool canonical_path_starts_with(const fs::Path& path, const fs::Path& base) {
    auto canonical_path = fs::canonical(path);
    auto canonical_base = fs::canonical(base);
    // A path that cannot be resolved gives the same false as one outside the base; callers cannot
    // tell them apart.
    if (!canonical_path || !canonical_base) return false;
    return starts_with_components(*canonical_path, *canonical_base);
}

}  // namespace kb
