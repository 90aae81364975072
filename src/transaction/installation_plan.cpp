/*
 * Turns a list of relative file names into a copy plan by looking at the extracted folder and the
 * destination. Both roots are settled first, then the loop checks each name, finds its source and
 * notes whether its target is taken. The first unusable name fails the whole call, so a returned
 * plan covers every requested file.
 */
#include "transaction/installation_plan.hpp"

#include <algorithm>

#include "model/errors.hpp"
#include "transaction/path_guards.hpp"

namespace kb {

// Only `/` counts as an ending separator: `/plug` and `a.vst3` give `/plug/a.vst3`, and `/` gives
// `/a.vst3`. An empty base also gets the separator, which makes the result absolute.
std::string join_path_text(std::string_view base, std::string_view relative) {
    std::string joined(base);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(relative);
    return joined;
}

std::string forward_slashes(std::string_view relative) {
    std::string text(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

Result<InstallationPlan> build_installation_plan(const fs::Path& extraction_root, const fs::Path& destination_root,
                                                 const std::vector<std::string>& relative_files) {
    auto root = fs::canonical(extraction_root);
    if (!root) return fail("Could not locate extracted staging folder: " + io_error_text(root.error()));
    auto root_info = fs::status(*root);
    if (!root_info || !root_info->is_directory()) return fail("Extracted staging path is not a folder.");

    // Judged on the path as the caller wrote it, before any link in it is resolved.
    if (auto names = reject_misread_folder_names(destination_root); !names) return fail(names.error());
    // A destination that does not exist yet keeps the caller's form.
    fs::Path destination = destination_root;
    if (fs::status(destination_root)) {
        auto resolved = fs::canonical(destination_root);
        if (!resolved) return fail("Could not resolve destination folder: " + io_error_text(resolved.error()));
        destination = *resolved;
    }

    InstallationPlan plan;
    plan.source_root = fs::path_text(*root);
    plan.destination_root = fs::path_text(destination);
    for (const std::string& relative_text : relative_files) {
        // Must come before the joins below: a rooted name would replace the root when joined, and
        // a `..` would lead out of it.
        auto relative = check_relative_path(relative_text);
        if (!relative) return fail(relative.error());
        std::string native_relative = fs::path_text(*relative);

        auto source = fs::status(*root / *relative);
        if (!source) return fail(describe_file_action_failure("read the staged plugin", source.error()));
        if (!source->is_regular()) return fail("Staged file is missing: " + relative_text);

        CopyPlanItem item;
        item.relative_path = forward_slashes(relative_text);
        item.source_path = join_path_text(plan.source_root, native_relative);
        item.destination_path = join_path_text(plan.destination_root, native_relative);
        // Anything found at the target is a conflict, a folder included; contents are not
        // compared.
        item.conflict = fs::status(destination / *relative).has_value();
        if (item.conflict) ++plan.conflict_count;
        plan.files.push_back(std::move(item));
    }
    // One conflict among many files is enough to ask for a review; an empty file list is ready at
    // once.
    plan.status = plan.conflict_count > 0 ? "conflicts-require-review" : "ready-for-confirmation";
    return plan;
}

}  // namespace kb
