/*
 * Stores a previewed folder change as a JSON file named by its plan id and reads it back only
 * while it is fresh. Every path to such a file comes from saved_folder_change_plan_path, which
 * checks the id first. Loading limits the size, parses, then compares the id and the age. The
 * digest is taken over the same serialisation that is written to disk, which ties a plan read
 * later to the one reviewed.
 */
#include "folder_change/saved_plans.hpp"

#include "folder_change/folder_change_settings.hpp"
#include "folder_change/folder_paths.hpp"
#include "model/folder_change_json.hpp"
#include "platform/sha256.hpp"
#include "platform/system.hpp"

namespace kb::folder_change {

namespace {

// The id becomes a file name, so allowing only 32 hex digits keeps separators and dots out of the
// path.
bool is_plan_id(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

Result<fs::Path> saved_folder_change_plan_path(const fs::Path& app_data, std::string_view plan_id) {
    if (!is_plan_id(plan_id)) return fail("The folder-change preview is invalid. Preview the change again.");
    return fs::entry_path(app_data / kPlansFolderName, std::string(plan_id) + ".json");
}

Result<std::uint64_t> folder_change_clock() {
    auto now = sys::unix_time_seconds();
    if (!now) return fail(folder_change_failure(now.error()));
    return *now;
}

// `now` is passed in so that one clock reading can serve a whole operation. A plan created at 1000
// still loads at 1900 and has expired at 1901.
Result<SavedPlan> load_saved_folder_change_plan(const fs::Path& app_data, std::string_view plan_id, std::uint64_t now) {
    auto path = saved_folder_change_plan_path(app_data, plan_id);
    if (!path) return fail(path.error());
    // A missing plan is a failure here, with the system's own text.
    auto info = fs::status(*path);
    if (!info) return fail(describe_folder_change_io_error(info.error()));
    if (info->size > kFolderChangeMetadataLimit) return fail(std::string(kMetadataTooLarge));
    auto bytes = fs::read_to_string(*path);
    if (!bytes) return fail(describe_folder_change_io_error(bytes.error()));
    // Checked again on what was read, since the file may have grown after its size was taken.
    if (bytes->size() > kFolderChangeMetadataLimit) return fail(std::string(kMetadataTooLarge));
    auto plan = parse_saved_folder_change_plan(*bytes);
    if (!plan) return fail(describe_folder_change_json_error(plan.error()));
    // An exact comparison: where names ignore case, an id in other letter case can open the file
    // but is refused here.
    if (plan->summary.plan_id != plan_id) return fail("Folder preview identity mismatch.");
    // A plan dated ahead of the clock was not saved by a preview of this clock: it never ages.
    if (plan->created_at > now || now - plan->created_at > kPlanValiditySeconds) return fail("This preview expired. Preview the folder change again.");
    return std::move(*plan);
}

Result<SavedPlan> load_saved_folder_change_plan(const fs::Path& app_data, std::string_view plan_id) {
    // Checks the id before the clock, so a malformed one is reported as such even when the clock
    // fails.
    if (auto path = saved_folder_change_plan_path(app_data, plan_id); !path) return fail(path.error());
    auto now = folder_change_clock();
    if (!now) return fail(now.error());
    return load_saved_folder_change_plan(app_data, plan_id, *now);
}

// Hashes the plan serialised afresh, so changing the serialiser's output changes the digest of
// plans already reviewed.
std::string saved_plan_digest(const SavedPlan& plan) { return sha256_hex(serialize_saved_plan_pretty(plan)); }

bool is_reviewed_plan(const SavedPlan& plan, const ReviewedPlan& reviewed) {
    return plan.summary.plan_id == reviewed.plan_id && saved_plan_digest(plan) == reviewed.sha256;
}

Status write_saved_folder_change_plan(const fs::Path& app_data, const SavedPlan& plan) {
    auto path = saved_folder_change_plan_path(app_data, plan.summary.plan_id);
    if (!path) return fail(path.error());
    return write_folder_change_file(*path, serialize_saved_plan_pretty(plan), "plan-temporary-written");
}

}  // namespace kb::folder_change
